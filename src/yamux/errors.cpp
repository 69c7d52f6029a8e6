/*
 * Defines the "yamux" boost::system error category, which turns each Errc value into its message
 * text, and tells which codes are protocol violations. Category hands out the single category
 * instance that make_error_code attaches to every code. Because all yamux codes share that
 * instance, IsProtocolViolation can test membership by comparing categories.
 */
#include "yamux/errors.hpp"

#include <string>

namespace kav::yamux {
namespace {

class YamuxCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "yamux"; }
  // Values that match no enumerator, such as 0, fall out of the switch to the generic text.
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::session_shutdown: return "session shutdown";
      case Errc::stream_closed: return "stream closed";
      case Errc::stream_reset: return "stream reset";
      case Errc::remote_go_away: return "remote end is not accepting connections";
      case Errc::timeout: return "i/o deadline reached";
      case Errc::keepalive_timeout: return "keepalive timeout";
      case Errc::connection_write_timeout: return "connection write timeout";
      case Errc::streams_exhausted: return "streams exhausted";
      case Errc::stream_open_timeout: return "stream open timed out";
      case Errc::invalid_version: return "invalid protocol version";
      case Errc::invalid_msg_type: return "invalid msg type";
      case Errc::invalid_stream_id: return "invalid stream id";
      case Errc::duplicate_stream: return "duplicate stream declared";
      case Errc::recv_window_exceeded: return "recv window exceeded";
      case Errc::send_window_overflow: return "send window overflow";
      case Errc::data_after_fin: return "data after half-close";
      case Errc::remote_protocol_error: return "remote end reported a protocol error";
      case Errc::remote_internal_error: return "remote end reported an internal error";
      case Errc::unexpected_go_away: return "unexpected go away received";
    }
    return "unknown yamux error";
  }
};

}  // namespace

const boost::system::error_category& Category() {
  // A function-local static is initialised once, thread-safely since C++11, so every call returns
  // the same object and codes built from it compare equal by category.
  static const YamuxCategory category;
  return category;
}

bool IsProtocolViolation(const boost::system::error_code& ec) {
  // The category is checked first, so a code from another category with the same number, such as a
  // system error 10, is not taken for invalid_version.
  if (ec.category() != Category()) return false;
  auto e = static_cast<Errc>(ec.value());
  // The range relies on invalid_version through data_after_fin being consecutive in Errc:
  // duplicate_stream (13) falls inside, remote_protocol_error (17) does not. A new enumerator
  // placed inside that block would count as a violation too.
  return e >= Errc::invalid_version && e <= Errc::data_after_fin;
}

}  // namespace kav::yamux

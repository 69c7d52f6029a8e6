#pragma once
// Error codes of the yamux session and its streams, as boost::system error codes so that
// they travel through the async byte-stream interface unchanged.

#include <system_error>
#include <type_traits>

#include <boost/system/error_code.hpp>

namespace kav::yamux {

enum class Errc {
  session_shutdown = 1,      // the session was closed locally
  stream_closed,             // write after CloseWrite/Close
  stream_reset,              // the stream was reset by either end
  remote_go_away,            // the peer sent GoAway: no new streams
  timeout,                   // a read or write deadline passed
  keepalive_timeout,         // a keep-alive ping was not answered in time
  connection_write_timeout,  // a write to the connection took longer than the limit
  streams_exhausted,         // no stream identifiers left
  stream_open_timeout,       // the peer did not acknowledge a new stream in time
  // Protocol violations by the peer; each one ends the session with GoAway(protocol error).
  invalid_version,
  invalid_msg_type,
  invalid_stream_id,
  duplicate_stream,
  recv_window_exceeded,
  send_window_overflow,
  data_after_fin,
  // The peer ended the session.
  remote_protocol_error,
  remote_internal_error,
  unexpected_go_away,
};

const boost::system::error_category& Category();

inline boost::system::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), Category()};
}

/// True for the codes that name a protocol violation by the peer.
bool IsProtocolViolation(const boost::system::error_code& ec);

}  // namespace kav::yamux

template <>
struct boost::system::is_error_code_enum<kav::yamux::Errc> : std::true_type {};

#pragma once
// Reads YAML documents back as JSON values, so tests can compare what kav printed as
// YAML with what it sends or stores as JSON. Plain scalars are typed the way YAML's core
// schema types them (null, booleans, numbers); quoted scalars stay strings.

#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "base/json.hpp"

namespace kav::testing {

inline json::Value YAMLToJSON(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      json::Value v = json::Value::object();
      for (const auto& kv : n) v[kv.first.as<std::string>()] = YAMLToJSON(kv.second);
      return v;
    }
    case YAML::NodeType::Sequence: {
      json::Value v = json::Value::array();
      for (const auto& e : n) v.push_back(YAMLToJSON(e));
      return v;
    }
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      if (n.Tag() == "!") return s;  // quoted
      if (s == "~" || s == "null") return nullptr;
      if (s == "true") return true;
      if (s == "false") return false;
      try {
        std::size_t used = 0;
        long long i = std::stoll(s, &used);
        if (used == s.size()) return i;
      } catch (...) {
      }
      try {
        std::size_t used = 0;
        double d = std::stod(s, &used);
        if (used == s.size()) return d;
      } catch (...) {
      }
      return s;
    }
    default:
      return nullptr;
  }
}

/// Every document of text ("---" between them), as JSON.
inline std::vector<json::Value> YAMLDocuments(const std::string& text) {
  std::vector<json::Value> docs;
  for (const auto& doc : YAML::LoadAll(text)) docs.push_back(YAMLToJSON(doc));
  return docs;
}

}  // namespace kav::testing

#pragma once
// Fast reading of the JSON columns. The settings blocks are parsed on every
// profile list, so they go through simdjson and are then turned into the
// system's Json values; anything simdjson refuses is handed to the regular
// parser, which has the last word on what is valid.
#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tq::storage {

class JsonReader {
 public:
  JsonReader();
  ~JsonReader();
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Not safe for concurrent use: the store calls it under its lock.
  Result<Json> Parse(std::string_view text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tq::storage

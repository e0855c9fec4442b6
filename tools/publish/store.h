// The update store as a folder that a web server serves: each object is a file at its key.
// Objects are written to a temporary name beside their place and renamed into place, so a
// client never reads half an object. Safe for concurrent use from several threads, as long as
// no two threads write the same key at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"

namespace et {

class StoreDir {
 public:
  explicit StoreDir(std::string root) : root_(std::move(root)) {}

  const std::string& root() const { return root_; }
  // The file of an object key such as "chunks/ab/ab12…".
  std::string PathOf(std::string_view key) const;

  // Creates the store folder when missing and proves it writable with a probe file that is
  // removed again. Errors name the folder.
  Status CheckWritable() const;

  // The object's bytes, or nullopt when there is none; an error when it cannot be read.
  Result<std::optional<std::vector<uint8_t>>> Get(std::string_view key) const;
  // The object's size, or nullopt when there is none.
  Result<std::optional<int64_t>> SizeOf(std::string_view key) const;

  // Writes an object (creating its folders, 0755; the file 0644). With `durable` its content
  // and its rename are flushed to disk before this returns; otherwise Flush does it later for
  // many objects at once. On failure the temporary file is removed and any old object stays.
  Status Put(std::string_view key, std::span<const uint8_t> data, bool durable) const;
  Status Put(std::string_view key, std::string_view data, bool durable) const {
    return Put(key, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), durable);
  }

  // Flushes every object written so far to disk.
  Status Flush() const;

 private:
  std::string root_;
};

}  // namespace et

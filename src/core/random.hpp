#pragma once
// Cryptographic random source (OpenSSL) and version-4 UUIDs.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tq {

// Fills `out` from the system's CSPRNG; aborts the process if the source fails
// (nothing sound can go on without it).
void RandomFill(std::span<uint8_t> out);
std::vector<uint8_t> RandomBytes(size_t n);
// A random version-4 UUID in its 36-character lower-case form.
std::string NewUUID();
bool IsUUID(std::string_view s);
// Overwrites memory so the compiler cannot drop the store.
void Wipe(void* p, size_t n);
inline void Wipe(std::string& s) { Wipe(s.data(), s.size()); }
inline void Wipe(std::vector<uint8_t>& v) { Wipe(v.data(), v.size()); }

}  // namespace tq

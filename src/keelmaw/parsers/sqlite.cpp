// SQLite: the 100-byte database header. No page is read.
#include "keelmaw/parsers/internal.hpp"

namespace tq::keelmaw::parsers {
using namespace detail;

namespace {

// Decodes the database header into a flat list of fields. ParseSQLite first makes sure that 100
// bytes and the magic are there, so the fixed-offset reads after that need no checks of their own.
// The small helpers turn codes into text; an unknown encoding or format number is shown and does
// not stop the parse.
std::string_view Encoding(uint32_t e) {
  switch (e) {
    case 1: return "UTF-8";
    case 2: return "UTF-16le";
    case 3: return "UTF-16be";
    default: return "unknown";
  }
}

std::string FileFormat(uint8_t v) {
  if (v == 1) return "1 (legacy/rollback)";
  if (v == 2) return "2 (WAL)";
  return Sprintf("%d", v);
}

}  // namespace

ParseResult ParseSQLite(const Document& doc) {
  Ctx ctx(doc);
  auto hv = ctx.r.Range(0, std::min<int64_t>(ctx.r.Size(), 100));
  if (!hv || hv->size() < 100) return NoTree(Error("sqlite header too short"));
  const Bytes& h = *hv;
  // The magic includes its final NUL, so the length is given explicitly; a view built from the
  // bare literal would stop at 15 characters.
  if (std::string_view(reinterpret_cast<const char*>(h.data()), 16) != std::string_view("SQLite format 3\0", 16))
    return NoTree(Error("not a SQLite database"));
  const uint32_t stored = BE16(h, 16);
  // The largest page size, 65536, does not fit in 16 bits and is stored as 1.
  const uint32_t page = stored == 1 ? 65536 : stored;
  const uint32_t enc = BE32(h, 56), version = BE32(h, 96);
  auto u32 = [&](size_t at) { return Sprintf("%d", BE32(h, at)); };
  Field root = ctx.Node("SQLite", "container", 0, ctx.r.Size(),
                        Sprintf("page=%d pages=%d %s", page, BE32(h, 28), Encoding(enc)));
  ctx.Add(root, "magic", "ascii", 0, 16, "SQLite format 3");
  ctx.Add(root, "page_size", "u16be", 16, 2, Sprintf("%d", page));
  ctx.Add(root, "write_version", "u8", 18, 1, FileFormat(h[18]));
  ctx.Add(root, "read_version", "u8", 19, 1, FileFormat(h[19]));
  ctx.Add(root, "reserved_space", "u8", 20, 1, Sprintf("%d", h[20]));
  ctx.Add(root, "change_counter", "u32be", 24, 4, u32(24));
  ctx.Add(root, "page_count", "u32be", 28, 4, u32(28));
  ctx.Add(root, "freelist_head", "u32be", 32, 4, u32(32));
  ctx.Add(root, "freelist_pages", "u32be", 36, 4, u32(36));
  ctx.Add(root, "schema_cookie", "u32be", 40, 4, u32(40));
  ctx.Add(root, "schema_format", "u32be", 44, 4, u32(44));
  ctx.Add(root, "text_encoding", "u32be", 56, 4, std::string(Encoding(enc)));
  ctx.Add(root, "user_version", "u32be", 60, 4, u32(60));
  ctx.Add(root, "vacuum_mode", "u32be", 64, 4, u32(64));
  ctx.Add(root, "application_id", "u32be", 68, 4, Sprintf("0x%08x", BE32(h, 68)));
  ctx.Add(root, "version_valid_for", "u32be", 92, 4, u32(92));
  // The number packs three parts in steps of 1000: 3045001 prints as 3.45.1.
  ctx.Add(root, "sqlite_version", "u32be", 96, 4,
          Sprintf("%d (%d.%d.%d)", version, version / 1000000, version / 1000 % 1000, version % 1000));
  return Finish(ctx, Tree(std::move(root)));
}

}  // namespace tq::keelmaw::parsers

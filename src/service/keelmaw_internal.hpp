// Helpers shared by the workbench operation files (keelmaw.cpp, the tool
// runners and the exports).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/codec.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "keelmaw/document/document.hpp"
#include "uicontext/context.hpp"

namespace tq::keelmaw::scrydle {
struct ScanStats;
}

namespace tq::service::keelmaw {

using Doc = ::tq::keelmaw::document::Document;
using DocPtr = std::shared_ptr<Doc>;

inline constexpr const char* kErrNoFile = "open a file first";

// Bounds of the workbench's answers (see keelmaw_state.hpp).
inline constexpr size_t kMaxToolReply = size_t(64) << 20;  // JSON text of one tool's answer
inline constexpr int64_t kMaxListed = 100000;              // any "max" parameter of a list
inline constexpr int64_t kMaxStringBytes = int64_t(16) << 20;  // string values of one "strings" answer
inline constexpr int64_t kMaxScrydleFinds = 50000;         // "max" of the signature scan

// Loosely typed tool parameters: a missing key or null gives the default.
int64_t int64Param(const tq::Json& params, const char* key, int64_t def);
double floatParam(const tq::Json& params, const char* key, double def);
bool boolParam(const tq::Json& params, const char* key, bool def);
std::string stringParam(const tq::Json& params, const char* key, std::string def);

// "%d B", then one decimal with KiB .. PiB.
std::string humanBytes(int64_t n);
// The whole working copy as one buffer, refused above `limit` (0: no limit).
tq::Result<Bytes> keelmawDocumentBytes(const Doc& doc, int64_t limit, std::string_view label);
// A second file as one buffer, refused above `limit`.
tq::Result<Bytes> readKeelmawSmallFile(const std::string& path, int64_t limit, std::string_view label);

// Hex rows ("offset", "hex", "bytes", "ascii") from start; a read that
// fails ends the list quietly, or fails the call when `failOnRead`.
tq::Result<tq::Json> keelmawHexRows(const Doc& doc, int64_t start, int64_t count, int64_t width,
                                    bool failOnRead = false);
// The state of one document (with or without the preview rows).
tq::Json keelmawDocStateFor(const Doc* doc, bool preview);

// Go's hex decoder texts ("encoding/hex: ...").
tq::Result<Bytes> decodeHex(std::string_view s);

// The result-side tools of the exports file.
// Work counted into *stats (validator calls and bytes walked, over every
// window and its re-check) when stats is not null.
tq::Result<tq::Json> keelmawScrydleDocument(const Doc& doc, int64_t limit,
                                            tq::keelmaw::scrydle::ScanStats* stats = nullptr);
tq::Result<tq::Json> keelmawExportCase(const std::shared_ptr<uicontext::Context>& ctx, const DocPtr& doc);
tq::Result<tq::Json> keelmawSpectrogramView(const DocPtr& doc, const tq::Json& params);
tq::Result<tq::Json> keelmawSpectrogramEncode(const std::shared_ptr<uicontext::Context>& ctx, const DocPtr& doc,
                                              const tq::Json& params);
tq::Result<tq::Json> keelmawSpectrogramInsert(const std::shared_ptr<uicontext::Context>& ctx, const DocPtr& doc,
                                              const tq::Json& params);

// Writers. Every file is written to a temporary file beside the target and
// renamed over it, so a failure never leaves half a file. A target that
// exists must be a regular file; a symbolic link is refused unless
// `followLink` (a path the user picked in a dialog), in which case the link's
// target is replaced. The files the working copy and the compare file read
// from are refused (`sources`).
struct WriteGuard {
  const Doc* a = nullptr;
  const Doc* b = nullptr;
  bool followLink = false;
};
tq::Status writeDocumentRangeFile(const std::string& path, const Doc& doc, int64_t start, int64_t length,
                                  const WriteGuard& guard);
tq::Status writeWholeFile(const std::string& path, std::string_view data, const WriteGuard& guard);

// The default name helpers of the save dialogs.
std::string safeExportName(std::string_view name, std::string_view fallback);
std::string fileStem(std::string_view name);
// JSON with two-space indent, sorted keys and <, >, & escaped.
std::string keelmawJSON(const tq::Json& j);

}  // namespace tq::service::keelmaw

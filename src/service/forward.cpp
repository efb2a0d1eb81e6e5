// The page's forms of the session manager's records (forward.hpp).
#include "service/forward.hpp"

#include "core/codec.hpp"
#include "core/strings.hpp"

namespace tq::service::forward {

namespace {

std::string RFC3339Second(const tq::Time& t) { return t.Truncate().RFC3339(); }

}  // namespace

// JSON text must be valid UTF-8, and nlohmann's dump throws on other bytes by default, so text
// from a remote peer is repaired before it enters a value.
tq::Json Shape(const std::string& text) { return tq::ToValidUTF8(text); }

tq::Json Shape(const sftpclient::FileEntry& e) {
  return tq::Json{{"name", tq::ToValidUTF8(e.Name)}, {"path", tq::ToValidUTF8(e.Path)}, {"size", e.Size},
                  {"isDir", e.IsDir},                {"mode", e.Mode},                  {"modifiedAt", e.ModifiedAt}};
}

tq::Json Shape(const ircclient::RoomInfo& r) {
  return tq::Json{{"name", tq::ToValidUTF8(r.Name)}, {"topic", tq::ToValidUTF8(r.Topic)}, {"users", r.Users}};
}

// The data is arbitrary bytes, so it travels as Base64 instead of being repaired as text, which
// would alter it: the bytes 00 FF become "AP8=". The timestamp is a number of milliseconds, unlike
// the text dates of recordings.
tq::Json Shape(const rawclient::HistoryEntry& e) {
  return tq::Json{{"timestamp", e.Timestamp.UnixMilli()},
                  {"direction", e.Direction},
                  {"data", tq::Base64Encode(std::span<const uint8_t>(e.Data.data(), e.Data.size()))}};
}

tq::Json Shape(const recording::RecordingMeta& r) {
  return tq::Json{{"id", r.ID},
                  {"sessionId", r.SessionID},
                  {"title", tq::ToValidUTF8(r.Title)},
                  {"width", r.Width},
                  {"height", r.Height},
                  {"duration", r.Duration},
                  {"size", r.Size},
                  {"createdAt", RFC3339Second(r.CreatedAt)},
                  {"filePath", r.FilePath}};
}

tq::Json Shape(const recording::StorageInfo& s) {
  tq::Json out{{"count", s.Count},
               {"totalBytes", s.TotalBytes},
               {"maxRecordingBytes", s.MaxRecordingBytes},
               {"maxPlaybackBytes", s.MaxPlaybackBytes}};
  // Each date is added only when it is set, so the page sees a missing key, not null, when there
  // is none.
  if (s.OldestCreatedAt) out["oldestCreatedAt"] = RFC3339Second(*s.OldestCreatedAt);
  if (s.NewestCreatedAt) out["newestCreatedAt"] = RFC3339Second(*s.NewestCreatedAt);
  return out;
}

tq::Json Shape(const recording::CleanupResult& c) { return tq::Json{{"deleted", c.Deleted}, {"freedBytes", c.FreedBytes}}; }

tq::Json Shape(const std::pair<recording::Header, std::vector<recording::Event>>& rec) {
  const auto& [h, events] = rec;
  // Made an array explicitly, because a default JSON value is null and a recording without events
  // would then send null instead of [].
  tq::Json evs = tq::Json::array();
  // An event is a three-item array, not an object, so the page reads it by position: elapsed time,
  // type, data.
  for (const auto& e : events) evs.push_back(tq::Json::array({e.Elapsed, e.Type, tq::ToValidUTF8(e.Data)}));
  return tq::Json{{"header",
                   {{"version", h.Version},
                    {"width", h.Width},
                    {"height", h.Height},
                    {"timestamp", h.Timestamp},
                    {"title", tq::ToValidUTF8(h.Title)}}},
                  {"events", std::move(evs)}};
}

}  // namespace tq::service::forward

#pragma once
// Structure parsers: each turns one file format into a tree of named fields
// that the workbench shows beside the hex view, and DetectAndParse picks the
// parser from the first bytes of the working copy.
//
// Contract:
// - Every parser is a plain function of one Document. It reads only through
//   Size, Range and At, keeps no state, takes no lock of its own (each read
//   takes the document's read lock for that read only) and never changes the
//   document, so several parsers may read one document at once.
// - The tree belongs to the caller; nodes are never shared between trees and
//   never change after the parser returns.
// - Nothing here throws. A parser that fails its first checks answers no tree
//   and an error; a problem further on answers the tree as built so far beside
//   the error (the workbench drops such a tree and shows the error).
// - Hostile input ends in a short tree, never a crash, a hang or memory in
//   proportion to a declared size: offsets and sizes from the file use checked
//   arithmetic, every walk has its own cap, and one parse as a whole is bounded
//   by kMaxNodes nodes, kMaxTextBytes bytes of names and values and
//   kMaxReadBytes bytes read. A parse that reaches one of those budgets stops
//   its walks and says so in the root's note.
// - Formats are registered in one table (Parsers(), registry.cpp) that
//   DetectAndParse reads in order; adding a format is one file and one row.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "keelmaw/document/document.hpp"

namespace tq::keelmaw::parsers {

using document::Document;

// Budgets of one parse (see the contract above).
inline constexpr int64_t kMaxNodes = 200000;
inline constexpr int64_t kMaxTextBytes = int64_t(128) << 20;
inline constexpr int64_t kMaxReadBytes = int64_t(1) << 30;

// One node of a parsed structure tree.
struct Field {
  std::string Name;
  std::string Type;
  int64_t Offset = 0;
  int64_t Length = 0;
  std::string Value;
  std::string Note;
  std::vector<Field> Children;

  // The node and its subtree as the page receives them: "name", "type",
  // "offset", "length" and "value" always, "note" and "children" only when
  // not empty.
  Json ToMap() const;

  bool operator==(const Field&) const = default;
};

// What a parser answers: a root or none, an error or none. A root beside an
// error is a partial tree.
struct ParseResult {
  std::optional<Field> Root;
  std::optional<Error> Err;

  bool Ok() const { return Root.has_value() && !Err.has_value(); }
};

// What DetectAndParse answers: the format's name ("" when nothing matched or
// the first read failed) and the chosen parser's result unchanged.
struct Detection {
  std::string Format;
  std::optional<Field> Root;
  std::optional<Error> Err;
};

ParseResult ParsePNG(const Document& doc);
ParseResult ParseJPEG(const Document& doc);
ParseResult ParseGIF(const Document& doc);
ParseResult ParseBMP(const Document& doc);
// Never fails: at worst the root has no children.
ParseResult ParseZIP(const Document& doc);
ParseResult ParseGZIP(const Document& doc);
ParseResult ParseTAR(const Document& doc);
// Fails only with "elf too short"; every later problem ends one walk quietly.
ParseResult ParseELF(const Document& doc);
// "too short" without a tree, or the partial root and "no PE signature".
ParseResult ParsePE(const Document& doc);
// Thin and fat; fails before it builds a root, or returns the whole tree.
ParseResult ParseMachO(const Document& doc);
// These six fail only on their fixed header.
ParseResult ParseRIFF(const Document& doc);
ParseResult ParseSQLite(const Document& doc);
ParseResult ParseTIFF(const Document& doc);
ParseResult ParsePCAP(const Document& doc);
ParseResult ParsePCAPNG(const Document& doc);
ParseResult ParseCFB(const Document& doc);

// The DER tree of the range (a negative length means to the end), one PEM
// block unwrapped first; not part of detection.
ParseResult ParseASN1(const Document& doc, int64_t start, int64_t length);
// Every X.509 certificate in the document, PEM-armoured or bare DER. PEM
// blocks are found in one pass over the text for both (opening lines that
// never close included).
ParseResult ParseCerts(const Document& doc);

Detection DetectAndParse(const Document& doc);

// One row of the format table.
struct ParserEntry {
  std::string_view Name;  // the format name DetectAndParse answers, also the parser's kind
  size_t Needed;          // bytes of the head the magic test needs
  // The magic test over the first bytes read (at least Needed of them) and
  // the document's size.
  bool (*Matches)(std::span<const uint8_t> head, int64_t size);
  ParseResult (*Parse)(const Document& doc);
};

// The format table in detection order.
std::span<const ParserEntry> Parsers();
// The table row of a format name, or null.
const ParserEntry* FindParser(std::string_view name);

}  // namespace tq::keelmaw::parsers

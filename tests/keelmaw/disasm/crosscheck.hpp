#pragma once
// Comparison of our rows with binutils' listing of the same bytes, by
// meaning: at each instruction binutils shows, a confident row of ours must
// have the same length, the same operation and the same operands (registers,
// sizes, values). Names may differ only through the alias table, whose pairs
// say the same thing in two spellings.
#include <cstdint>
#include <istream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "keelmaw/disasm/disasm.hpp"

namespace tq::keelmaw::disasm::crosscheck {

struct TheirInsn {
  int64_t offset = 0;
  int64_t length = 0;
  std::vector<std::string> prefixes;  // x86 prefix words binutils prints
  std::string mnemonic;
  std::string operands;
  std::string text;
  bool undefined = false;  // binutils shows no instruction here
};

// binutils' "objdump -D -b binary" listing of code of codeSize bytes whose
// first byte is at address vma.
std::vector<TheirInsn> ParseListing(std::istream& in, size_t codeSize, int64_t vma, const std::string& arch);

// Examples kept per difference class: 8, or TQ_DISASM_CROSSCHECK_EXAMPLES.
size_t ExamplesKept();

// The objdump options that select each of our architecture names.
std::string ObjdumpArgs(const std::string& arch);

struct Stats {
  int64_t total = 0;      // binutils instructions looked at
  int64_t decoded = 0;    // of those, confident rows of ours
  int64_t undecoded = 0;  // undecoded or doubtful rows of ours
  int64_t operands = 0;   // operand lists compared
  int64_t boundaries = 0, sweepHits = 0;  // x86: binutils boundaries our own sweep lands on
  int64_t insideTheirs = 0;               // x86: confident rows of our sweep inside binutils' instructions
};

class Checker {
 public:
  // mustDecode: also fail where we leave an instruction undecoded whose
  // every encoding the decoders cover (compiler fixtures).
  explicit Checker(bool mustDecode) : mustDecode_(mustDecode) {}

  // code is listed in theirs from address vma on.
  void Run(const std::string& fixture, const std::string& arch, std::span<const uint8_t> code, int64_t vma,
           const std::vector<TheirInsn>& theirs);

  // Differences by class ("aarch64 mnemonic ldrb/ldr"), with a few examples each.
  const std::map<std::string, int64_t>& classes() const { return classes_; }
  const std::map<std::string, std::vector<std::string>>& examples() const { return examples_; }
  int64_t differences() const { return differences_; }
  const std::map<std::string, Stats>& stats() const { return stats_; }
  // Uses of each alias-table entry, so that entries nothing needs are seen.
  const std::map<std::string, int64_t>& aliasUses() const { return aliasUses_; }

  // A report: the statistics, then every class with its count and examples.
  std::string Report(size_t examplesPerClass) const;

 private:
  void Compare(const std::string& fixture, const std::string& arch, const TheirInsn& t, const DisasmRow& r);
  void Differ(const std::string& cls, const std::string& fixture, const TheirInsn& t, const DisasmRow& r);

  bool mustDecode_;
  std::map<std::string, int64_t> classes_;
  std::map<std::string, std::vector<std::string>> examples_;
  std::map<std::string, Stats> stats_;
  std::map<std::string, int64_t> aliasUses_;
  int64_t differences_ = 0;
};

}  // namespace tq::keelmaw::disasm::crosscheck

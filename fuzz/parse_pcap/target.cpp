// Fuzz target: the PCAP structure parser over arbitrary bytes.
#include "../support/parser_run.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tq::fuzzing::RunParser(data, size, tq::keelmaw::parsers::ParsePCAP);
}

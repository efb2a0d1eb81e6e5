// Fuzz target: the ASN.1 tree over the whole input, PEM blocks included.
#include "../support/parser_run.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tq::fuzzing::RunParser(data, size, [](const auto& doc) { return tq::keelmaw::parsers::ParseASN1(doc, 0, -1); });
}

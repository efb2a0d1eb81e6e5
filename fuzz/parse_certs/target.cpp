// Fuzz target: the certificate scan over PEM blocks and DER.
#include "../support/parser_run.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tq::fuzzing::RunParser(data, size, tq::keelmaw::parsers::ParseCerts);
}

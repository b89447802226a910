#pragma once

#include <string>

#include "files_test_support.hpp"
#include "kelvanto/base/clock.hpp"

// Small helpers shared by the tests of the note writers (finalisation, transcripts, merges).
namespace kelvanto::vault::testing {

// The n-th (1-based) id a default `SequenceIdSource` hands out.
inline std::string sequence_id(int n) {
  base::SequenceIdSource ids;
  std::string id;
  for (int i = 0; i < n; ++i) id = ids.new_ulid();
  return id;
}

}  // namespace kelvanto::vault::testing

#pragma once

// Strict JSON for the files the programs keep on disk: a positioned DOM reader with
// serde-style messages, typed decoders, and exact pretty and compact writers.
#include "kelvanto/base/json_decoder.hpp"
#include "kelvanto/base/json_error.hpp"
#include "kelvanto/base/json_reader.hpp"
#include "kelvanto/base/json_value.hpp"
#include "kelvanto/base/json_writer.hpp"

#pragma once
// The protobuf forms of the exposition (io.prometheus.client.MetricFamily).

#include <string>

#include "prom/body_pieces.h"
#include "prom/gather_result.h"

namespace prom {

// Both append to `out`; with `pieces`, `out` is handed over to it as it
// fills (see HandOver) and left empty.

// Each family as a binary message preceded by its length as a varint. Every
// field is written, zeros included; histograms list only their explicit
// bounds (the +Inf bucket is implied by the count).
void EncodeProtoDelimited(const GatherResult& result, std::string& out, PieceSink* pieces = nullptr);

// The protobuf text format, one family after another, each followed by a
// newline: `multiline` as indented blocks, otherwise one line per family.
void EncodeProtoText(const GatherResult& result, std::string& out, bool multiline, PieceSink* pieces = nullptr);

}  // namespace prom

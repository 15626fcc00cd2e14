// The commands' work on shard sets, called from each command when its file is a manifest.
#pragma once

#include <string>

#include "commands.h"
#include "index_reader.h"
#include "tag_counts.h"
#include "tag_names.h"

namespace vantrel_tool {

int RunCreateShards(const CreateOptions& options, const Reporter& report);
int RunSetQuery(const QueryOptions& options, const Reporter& report);
int RunSetInspect(const InspectOptions& options, const Reporter& report);

// For stats: a set's names (or --tags-file's) and its tags counted over every shard.
bool ReadSetNames(const std::string& manifest, const std::string& tagsFile, TagNames* names,
                  Problem* problem);
bool CountSetTags(const std::string& manifest, TagCounts* counts, Problem* problem);

}  // namespace vantrel_tool

// Readers of a model folder's config.json and generation_config.json. Each
// throws Error(kFileUnreadable) when the file cannot be read and
// Error(kConfigInvalid) naming the file and the field when a value is
// missing, of the wrong type or outside what the network can run.
#pragma once

#include <filesystem>

#include "whisper/model.h"

namespace whisper {

Config readConfig(const std::filesystem::path& path);
GenerationConfig readGenerationConfig(const std::filesystem::path& path, const Config& config);

}  // namespace whisper

// A commit's uploaded assets placed beside its exported code, where the driver finds them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace nimbo::emulator {

/// The folder of the storage that holds the uploads of one commit of a model. The client
/// uploads each asset under the path COMMIT/PATH, PATH relative to the root of the working tree
/// it pushed, and the storage keeps an upload at objects/USER/NAME/COMMIT/PATH.
std::string CommitAssetsFolder(const std::string& storageObjects, const std::string& user,
                               const std::string& name, const std::string& commit);

struct PlacedAssets {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  /// One line for each stored entry that was not placed (a link, a device, a socket...).
  std::vector<std::string> skipped;
};

/// Copies every regular file below storedFolder to the same path below assetRoot, replacing a
/// file or link of the exported code that stands at that path (the upload is the asset). Nothing
/// escapes assetRoot: the stored folder is walked without following links (a stored link is
/// skipped), folders are made or entered below assetRoot without following links (a link or a
/// file where a folder belongs is an error naming the asset), and a file is written under a
/// temporary name, then renamed over its place. A missing storedFolder places nothing. Fails
/// naming the asset that could not be placed; files placed before stay.
Result<PlacedAssets> PlaceAssets(const std::string& storedFolder, const std::string& assetRoot);

}  // namespace nimbo::emulator

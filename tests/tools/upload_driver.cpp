// nimbo-upload-driver: runs the asset upload of a push on its own, for the tests and the upload
// benchmark, until the push workflow drives it. Not installed.
//
//   nimbo-upload-driver API-URL USER MODEL COMMIT ENTRY...
//
// Collects the assets of the entries (as a model file's "assets" list gives them) against the
// current directory and the Git working tree that holds it, prints the warning lines, uploads
// the files with the progress bar on standard output, and prints the error, if any, as the push
// would ("Failed to push data: ..."). Exit status 0 on success, 1 on an error.
#include <cstdio>
#include <string>
#include <vector>

#include "api/master_api.h"
#include "repo/asset_upload.h"
#include "repo/assets.h"
#include "repo/repo.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: nimbo-upload-driver API-URL USER MODEL COMMIT ENTRY...\n");
    return 2;
  }
  const std::string api = argv[1], user = argv[2], model = argv[3], commit = argv[4];
  const std::vector<std::string> entries(argv + 5, argv + argc);

  // The service client without credentials, bound to the service's address.
  const nimbo::MasterAPI blank(api);

  auto repo = nimbo::GetWorkingRepo();
  if (!repo) {
    std::printf("%s\n", repo.error().message.c_str());
    return 1;
  }
  std::printf("> Uploading model files...\n");
  auto assets = nimbo::CollectAssets(entries, *repo);
  if (!assets) {
    std::printf("%s\n", assets.error().message.c_str());
    return 1;
  }
  for (const auto& line : assets->warnings) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (auto pushed = nimbo::PushData(*repo, blank, assets->paths, user, model, commit); !pushed) {
    std::printf("Failed to push data: %s\n", pushed.error().message.c_str());
    return 1;
  }
  return 0;
}

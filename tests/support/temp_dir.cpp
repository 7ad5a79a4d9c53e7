// TempDir: a new directory with a random name under the system temporary directory.
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <random>
#include <string>
#include <system_error>

namespace bm::testing {

TempDir::TempDir() {
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) base = "/tmp";
  // create_directory fails on an existing name, so a name another test took is never shared.
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "bm-test-" + std::to_string(random()) + std::to_string(random());
    std::filesystem::path candidate = base / name;
    if (std::filesystem::create_directory(candidate, error) && !error) {
      std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, error);
      path_ = candidate;
      return;
    }
  }
  std::abort();  // no test can run without it
}

TempDir::~TempDir() {
  std::error_code error;
  // Tests may leave read-only entries behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_directory(error) && !it->is_symlink(error)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, error);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, error);
  std::filesystem::remove_all(path_, error);
}

}  // namespace bm::testing

// Test helper: performs one store write and kills itself at a chosen point,
// as a power cut or a crash would stop a real writer.
#include <signal.h>

#include <cstring>
#include <string>

#include "base/atomic_file.h"
#include "local_store/data_files.h"
#include "local_store/store.h"

namespace {
const char* g_point = "";
void die_at(const char* point) {
  if (std::strcmp(point, g_point) == 0) ::raise(SIGKILL);
}
}  // namespace

int main(int argc, char** argv) {
  using namespace zorvela;
  if (argc == 5 && std::string(argv[1]) == "file") {
    g_point = argv[3];
    fs::set_atomic_write_observer(die_at);
    store::write_file_atomic(argv[2], argv[4]);
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "db") {
    auto s = store::open_local_store_at(std::filesystem::path(argv[2]));
    auto c = store::local_store_connection(s);
    std::string point = argv[3];
    c.exec("BEGIN IMMEDIATE");
    for (int i = 0; i < 2000; ++i) {
      c.prepare("INSERT INTO audit_log (id, entity_type, entity_id, action, timestamp) VALUES (?1, 'e', 'x', 'a', 't')")
          .bind(1, std::string_view(store::new_store_id()))
          .run();
      if (point == "mid_transaction" && i == 1000) ::raise(SIGKILL);
    }
    if (point == "before_commit") ::raise(SIGKILL);
    c.exec("COMMIT");
    if (point == "after_commit") ::raise(SIGKILL);
    return 0;
  }
  return 2;
}

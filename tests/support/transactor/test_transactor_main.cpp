// The test transactor as a program: serves one database until SIGTERM or SIGINT.
//
//   tavoro-test-transactor-server [--listen ADDRESS] [--port-file PATH] [--protect PATH]
//                                 [--seed PATH] [--storage-dir DIR [--publish DATABASE]]
//                                 [--control yes] [--people N]
//
// ADDRESS is "host:port" (port 0: one of the system's choice; the default is 127.0.0.1:0) or
// "unix:path". Once listening it writes the port (0 for a socket) and a newline to PATH, through a
// temporary file and a rename, so a reader never sees half of it. The protection classes (an EDN
// file, see load_protection_classes) are installed first, with a fresh key each. The seed is an
// EDN file holding a vector of transactions, each a vector of forms, run before the port file is
// written; its protected values are sealed under the classes' keys. With a storage directory,
// the catalog names filesystem storage in DIR; the server writes there only to publish: with
// --publish, a snapshot of DATABASE after the seed goes into DIR's store, and reports up to it
// are no longer served. With control, it answers the commands of server_control.hpp on standard
// input after the "listening on" line, and stops when the input ends; the signals then keep
// their defaults. With people (which needs a storage directory), the synthetic people database of
// N people (seed 42, as the query benchmarks use) is published to DIR as the database "people"
// before the server starts, and the server goes on from it: a local connection must read it with
// direct storage, since no report before it is kept (reports of millions of datoms would exceed a
// message's size).
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "live_transactor.hpp"
#include "people_db.hpp"
#include "server_control.hpp"
#include "snapshot_writer.hpp"
#include "tavoro/store/filesystem_store.hpp"
#include "tavoro/v1/catalog.pb.h"
#include "test_transactor.hpp"

namespace {

struct Arguments {
  std::optional<std::string> address;
  std::optional<std::string> port_file;
  std::optional<std::string> seed;
  std::optional<std::string> storage_dir;
  std::optional<std::uint64_t> people;
  std::optional<std::string> protect;
  std::optional<std::string> publish;
  bool control = false;
};

std::optional<Arguments> parse_arguments(int argc, char** argv) {
  Arguments out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    std::string value = argv[++i];
    if (flag == "--listen") {
      out.address = std::move(value);
    } else if (flag == "--port-file") {
      out.port_file = std::move(value);
    } else if (flag == "--seed") {
      out.seed = std::move(value);
    } else if (flag == "--storage-dir") {
      out.storage_dir = std::move(value);
    } else if (flag == "--people") {
      std::uint64_t n = 0;
      const auto end = value.data() + value.size();
      // Three distinct friends per person need at least four people.
      if (std::from_chars(value.data(), end, n).ptr != end || n < 4) return std::nullopt;
      out.people = n;
    } else if (flag == "--protect") {
      out.protect = std::move(value);
    } else if (flag == "--publish") {
      out.publish = std::move(value);
    } else if (flag == "--control" && value == "yes") {
      out.control = true;
    } else {
      return std::nullopt;
    }
  }
  if ((out.people || out.publish) && !out.storage_dir) return std::nullopt;
  return out;
}

bool write_port_file(const std::string& path, int port) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << port << '\n';
    if (!out.flush()) return false;
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  return !error;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the file's loader; false (with the message on standard error) when it cannot.
template <class Load>
bool load_file(const std::string& path, tavoro::testing::LiveTransactor& transactor, Load load) {
  auto text = read_file(path);
  if (!text) {
    std::cerr << "cannot read " << path << "\n";
    return false;
  }
  if (auto loaded = load(transactor, *text); !loaded) {
    std::cerr << loaded.error() << "\n";
    return false;
  }
  return true;
}

bool publish(tavoro::testing::LiveTransactor& transactor, const std::string& dir,
             const std::string& database) {
  // Where discovery points a peer: the store is the "store" directory of the data directory.
  auto store = tavoro::store::FilesystemStore::open(std::filesystem::path(dir) / "store");
  if (!store) {
    std::cerr << store.error().message() << "\n";
    return false;
  }
  auto published = transactor.publish_snapshot(**store, database);
  if (!published) std::cerr << "cannot publish: " << published.error() << "\n";
  return published.has_value();
}

void answer_storage_info(tavoro::testing::LiveTransactor& transactor, const std::string& dir) {
  tavoro::v1::GetStorageInfoResponse reply;
  reply.set_basis_t(transactor.basis());
  reply.mutable_storage()->mutable_filesystem()->set_data_dir(dir);
  transactor.server().storage_info({{tavoro::testing::send_message(reply)}});
}

// Publishes the people database to the filesystem store in `dir` and has the transactor go on
// from it.
void publish_people(std::uint64_t n, const std::string& dir,
                    tavoro::testing::LiveTransactorOptions& options) {
  // Where discovery of filesystem storage in `dir` looks for the store.
  auto store = tavoro::store::FilesystemStore::open(std::filesystem::path(dir) / "store");
  if (!store) throw std::runtime_error("cannot open the store: " + store.error().message());
  tavoro::db::Db db = tavoro::testing::build_people_db(tavoro::testing::generate_people(n));
  {
    auto spec = tavoro::testing::user_snapshot_spec_of(db, "people");
    // Segments of a few hundred kilobytes, as a transactor writes them.
    spec.records_per_segment = 4096;
    (void)tavoro::testing::write_snapshot(**store, spec);
    options.schema = std::move(spec.attributes);
  }
  options.published = std::move(db);
}

}  // namespace

int main(int argc, char** argv) {
  auto arguments = parse_arguments(argc, argv);
  if (!arguments) {
    std::cerr << "usage: " << argv[0]
              << " [--listen ADDRESS] [--port-file PATH] [--protect PATH] [--seed PATH]"
                 " [--storage-dir DIR [--publish DATABASE]] [--control yes]"
                 " [--people N (with --storage-dir)]\n";
    return 2;
  }
  // Blocked before any thread starts, so every thread inherits the mask and sigwait below is the
  // only place the signals arrive.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  if (!arguments->control) pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    tavoro::testing::LiveTransactorOptions options;
    options.address = arguments->address;
    if (arguments->people) publish_people(*arguments->people, *arguments->storage_dir, options);
    tavoro::testing::LiveTransactor transactor(std::move(options));
    if (arguments->protect &&
        !load_file(*arguments->protect, transactor, tavoro::testing::load_protection_classes))
      return 1;
    if (arguments->seed && !load_file(*arguments->seed, transactor, tavoro::testing::load_seed))
      return 1;
    if (arguments->publish && !publish(transactor, *arguments->storage_dir, *arguments->publish))
      return 1;
    if (arguments->port_file &&
        !write_port_file(*arguments->port_file, transactor.server().server().port())) {
      std::cerr << "cannot write the port file " << *arguments->port_file << "\n";
      return 1;
    }
    if (arguments->storage_dir) answer_storage_info(transactor, *arguments->storage_dir);
    std::cout << "listening on " << transactor.target() << std::endl;
    if (arguments->control) {
      tavoro::testing::serve_control(transactor.server().server(), std::cin, std::cout);
    } else {
      int received = 0;
      sigwait(&stop_signals, &received);
    }
    transactor.shutdown();
  } catch (const std::exception& failure) {
    std::cerr << failure.what() << "\n";
    return 1;
  }
  return 0;
}

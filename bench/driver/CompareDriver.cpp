// stow_compare: the engines as a command, for bench/compare-restic. It runs the backup engine (a first run, or a
// run over an unchanged tree) and the restore engine directly over local storage, as the agent does with
// "ZEL_DEBUG_LOCAL_STORAGE_PATH", or over a container of the object store, with a plain or an encrypted volume
// (through the engine runner the crash test shares, tests/support/EngineRunner.h); it also generates the
// deterministic trees the comparison uses and measures a child command (wall time and peak resident memory through
// wait4).
//
//   stow_compare tree DIR MIB          a mixed tree of about MIB MiB (see WriteMixedTree)
//   stow_compare text-tree DIR MIB     a text-heavy tree of about MIB MiB (see WriteTextTree)
//   stow_compare media-tree DIR MIB    a media-heavy tree of about MIB MiB (see WriteMediaTree)
//   stow_compare small-files DIR COUNT COUNT files of 1 to 16 KiB in 200 folders
//   stow_compare tiny-files DIR COUNT  COUNT files of 1 to 4 KiB of random bytes in 1,000 folders (a file server's)
//   stow_compare backup SOURCE STORAGE CACHE [PASSWORD]
//   stow_compare restore STORAGE CACHE DESTINATION [PASSWORD]
//   stow_compare measure COMMAND [ARG...]   prints "wall_seconds max_rss_kib" on stderr's last line
//   stow_compare store-bytes STORAGE   prints the bytes a storage in the object store holds
//   stow_compare store-remove STORAGE  deletes a storage in the object store (its container and every object)
//
// STORAGE is a folder, or "swift:CONTAINER" for a container of the Swift store that STOW_SWIFT_URL, STOW_SWIFT_CA,
// STOW_SWIFT_USER and STOW_SWIFT_KEY name (as scripts/test names its peer); the container is made when missing.
// SOURCE must not lie under the temporary folder (a protected path the backup skips). CACHE is the vault cache
// folder: a backup after another one into the same storage reuses it (the agent keeps it), a restore into a fresh
// one fetches the vault database from storage first. The restore takes the newest snapshot.

#include "foundation/Exception.h"
#include "support/EngineRunner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace stdfs = std::filesystem;

// ---- Deterministic content.

class Random {
 public:
  explicit Random(std::uint64_t seed) : mState(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}
  std::uint64_t Next() {
    mState ^= mState >> 12;
    mState ^= mState << 25;
    mState ^= mState >> 27;
    return mState * 0x2545F4914F6CDD1Dull;
  }
  std::uint64_t Below(std::uint64_t bound) { return Next() % bound; }
  // Log-uniform between low and high.
  std::uint64_t LogUniform(std::uint64_t low, std::uint64_t high) {
    const double unit = static_cast<double>(Next() >> 11) / static_cast<double>(1ull << 53);
    const double value = std::exp(std::log(static_cast<double>(low)) +
                                  unit * (std::log(static_cast<double>(high)) - std::log(static_cast<double>(low))));
    return std::clamp(static_cast<std::uint64_t>(value), low, high);
  }

 private:
  std::uint64_t mState;
};

void AppendNoise(std::string& out, std::size_t size, Random& random) {
  const std::size_t start = out.size();
  out.resize(start + size);
  std::size_t i = start;
  for (; i + 8 <= out.size(); i += 8) {
    const std::uint64_t word = random.Next();
    std::memcpy(&out[i], &word, 8);
  }
  for (; i < out.size(); ++i) {
    out[i] = static_cast<char>(random.Next());
  }
}

// Text of words from a fixed vocabulary, in lines with numbers and punctuation: deflate takes it to about a third.
class TextSource {
 public:
  TextSource() {
    Random random(77);
    mWords.reserve(4096);
    for (int i = 0; i < 4096; ++i) {
      std::string word;
      const std::uint64_t length = 2 + random.Below(9);
      for (std::uint64_t c = 0; c < length; ++c) {
        word += static_cast<char>('a' + random.Below(26));
      }
      mWords.push_back(word);
    }
  }
  void Append(std::string& out, std::size_t size, Random& random) const {
    const std::size_t end = out.size() + size;
    while (out.size() < end) {
      const std::uint64_t words = 4 + random.Below(12);
      for (std::uint64_t w = 0; w < words && out.size() < end; ++w) {
        // Zipf-like: frequent words more often.
        const std::uint64_t pick = random.Below(64) < 48 ? random.Below(256) : random.Below(mWords.size());
        out += mWords[pick];
        if (random.Below(10) == 0) {
          out += ' ';
          out += std::to_string(random.Below(100000));
        }
        out += random.Below(12) == 0 ? ", " : " ";
      }
      out += ".\n";
    }
    out.resize(end);
  }

 private:
  std::vector<std::string> mWords;
};

void WriteWholeFile(const stdfs::path& path, const std::string& content) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::string FolderFor(Random& random) {
  std::string folder;
  const std::uint64_t depth = 1 + random.Below(4);
  for (std::uint64_t d = 0; d < depth; ++d) {
    folder += "dir" + std::to_string(random.Below(6)) + "/";
  }
  return folder;
}

// About mib MiB: 40% incompressible (a big media file and many middle-sized ones), 40% text (a big log and many
// smaller files), 20% exact copies of earlier files and copies with a few bytes inserted or removed.
void WriteMixedTree(const stdfs::path& root, std::uint64_t mib) {
  const std::uint64_t total = mib << 20;
  Random random(2024);
  const TextSource text;
  std::vector<stdfs::path> written;
  std::uint64_t count = 0;

  const auto write = [&](const std::string& relative, const std::string& content) {
    WriteWholeFile(root / relative, content);
    written.push_back(root / relative);
    ++count;
  };

  // Incompressible: one big file of a media type (large blocks), the rest in files of 64 KiB to 8 MiB.
  std::string content;
  AppendNoise(content, static_cast<std::size_t>(total / 5), random);
  write("media/holiday.mp4", content);
  static const char* const kNoiseExtensions[] = {"jpg", "bin", "dat", "png", "db", "o"};
  for (std::uint64_t bytes = 0; bytes < total / 5;) {
    const std::uint64_t size = random.LogUniform(64 << 10, 8 << 20);
    content.clear();
    AppendNoise(content, static_cast<std::size_t>(size), random);
    write(FolderFor(random) + "blob" + std::to_string(count) + "." + kNoiseExtensions[random.Below(6)], content);
    bytes += size;
  }
  // Text: one big log, the rest in files of 1 KiB to 4 MiB.
  content.clear();
  text.Append(content, static_cast<std::size_t>(total * 3 / 25), random);
  write("logs/server.log", content);
  static const char* const kTextExtensions[] = {"txt", "c", "csv", "json", "md", "html"};
  for (std::uint64_t bytes = 0; bytes < total * 7 / 25;) {
    const std::uint64_t size = random.LogUniform(1 << 10, 4 << 20);
    content.clear();
    text.Append(content, static_cast<std::size_t>(size), random);
    write(FolderFor(random) + "doc" + std::to_string(count) + "." + kTextExtensions[random.Below(6)], content);
    bytes += size;
  }
  // Copies: exact ones and edited ones, of files up to 16 MiB.
  const std::size_t originals = written.size();
  for (std::uint64_t bytes = 0; bytes < total / 5;) {
    const stdfs::path& source = written[1 + random.Below(originals - 1)];
    const std::uint64_t size = stdfs::file_size(source);
    if (size > (16u << 20) || source.filename() == "server.log") {
      continue;
    }
    std::ifstream in(source, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const bool edited = random.Below(2) == 0;
    if (edited && !content.empty()) {
      for (int edit = 0; edit < 3; ++edit) {
        const std::size_t at = static_cast<std::size_t>(random.Below(content.size()));
        if (random.Below(2) == 0) {
          content.insert(at, std::to_string(random.Next()));
        } else {
          content.erase(at, std::min<std::size_t>(content.size() - at, 1 + random.Below(16)));
        }
      }
    }
    write(FolderFor(random) + (edited ? "edited-" : "copy-") + source.filename().string(), content);
    bytes += size;
  }
  std::cerr << "tree: " << count << " files, about " << mib << " MiB\n";
}

// Source code: indented lines of identifiers, keywords, calls and comments, as a compiler's input looks.
void AppendCode(std::string& out, std::size_t size, Random& random, const TextSource& text) {
  static const char* const kKeywords[] = {"if (",     "for (",   "return ",      "const auto ", "while (",
                                          "switch (", "static ", "std::vector<", "int ",        "void "};
  const std::size_t end = out.size() + size;
  int depth = 0;
  while (out.size() < end) {
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    const std::uint64_t kind = random.Below(10);
    if (kind == 0) {
      out += "// ";
      text.Append(out, 20 + random.Below(60), random);
      continue;
    }
    out += kKeywords[random.Below(10)];
    std::string line;
    text.Append(line, 8 + random.Below(40), random);
    std::replace(line.begin(), line.end(), ' ', '_');
    std::replace(line.begin(), line.end(), '\n', '(');
    out += line;
    if (kind < 3 && depth < 6) {
      out += ") {\n";
      ++depth;
    } else if (kind < 5 && depth > 0) {
      out += ");\n";
      --depth;
      out.append(static_cast<std::size_t>(depth) * 2, ' ');
      out += "}\n";
    } else {
      out += ");\n";
    }
  }
  out.resize(end);
}

// Log lines: a timestamp that grows, a level, a component and a message, as a server writes them.
void AppendLog(std::string& out, std::size_t size, Random& random, const TextSource& text, std::uint64_t& clock) {
  static const char* const kLevels[] = {"INFO ", "INFO ", "INFO ", "DEBUG", "WARN ", "ERROR"};
  static const char* const kComponents[] = {"http", "db", "cache", "auth", "worker", "scheduler"};
  const std::size_t end = out.size() + size;
  char stamp[64];
  while (out.size() < end) {
    clock += random.Below(2000);
    std::snprintf(stamp, sizeof(stamp), "2026-03-%02u %02u:%02u:%02u.%03u ",
                  static_cast<unsigned>(1 + clock / 86400000 % 28), static_cast<unsigned>(clock / 3600000 % 24),
                  static_cast<unsigned>(clock / 60000 % 60), static_cast<unsigned>(clock / 1000 % 60),
                  static_cast<unsigned>(clock % 1000));
    out += stamp;
    out += kLevels[random.Below(6)];
    out += " [";
    out += kComponents[random.Below(6)];
    out += "] request=" + std::to_string(random.Below(1000000)) + " ";
    text.Append(out, 20 + random.Below(80), random);
  }
  out.resize(end);
}

// About mib MiB of text: source code (many files of 1 to 64 KiB), logs (a few big ones and rotated smaller ones)
// and documents (1 KiB to 2 MiB), each a third.
void WriteTextTree(const stdfs::path& root, std::uint64_t mib) {
  const std::uint64_t total = mib << 20;
  Random random(4711);
  const TextSource text;
  std::uint64_t count = 0;
  std::string content;
  static const char* const kCodeExtensions[] = {"cpp", "h", "py", "js", "go", "rs"};
  for (std::uint64_t bytes = 0; bytes < total / 3; ++count) {
    const std::uint64_t size = random.LogUniform(1 << 10, 64 << 10);
    content.clear();
    AppendCode(content, static_cast<std::size_t>(size), random, text);
    WriteWholeFile(
        root / ("src/" + FolderFor(random) + "unit" + std::to_string(count) + "." + kCodeExtensions[random.Below(6)]),
        content);
    bytes += size;
  }
  std::uint64_t clock = 0;
  for (std::uint64_t bytes = 0; bytes < total / 3; ++count) {
    const std::uint64_t size =
        count % 4 == 0 ? random.LogUniform(4 << 20, 64 << 20) : random.LogUniform(64 << 10, 4 << 20);
    content.clear();
    AppendLog(content, static_cast<std::size_t>(std::min(size, total / 3 - bytes + 1)), random, text, clock);
    WriteWholeFile(root / ("logs/service" + std::to_string(count % 7) + ".log." + std::to_string(count)), content);
    bytes += size;
  }
  static const char* const kDocExtensions[] = {"txt", "md", "html", "csv", "json", "tex"};
  for (std::uint64_t bytes = 0; bytes < total / 3; ++count) {
    const std::uint64_t size = random.LogUniform(1 << 10, 2 << 20);
    content.clear();
    text.Append(content, static_cast<std::size_t>(size), random);
    WriteWholeFile(
        root / ("docs/" + FolderFor(random) + "doc" + std::to_string(count) + "." + kDocExtensions[random.Below(6)]),
        content);
    bytes += size;
  }
  std::cerr << "text tree: " << count << " files, about " << mib << " MiB\n";
}

// About mib MiB of incompressible media: a few videos (a quarter of the bytes each at most), photos of 1 to 8 MiB
// and thumbnails of 8 to 64 KiB.
void WriteMediaTree(const stdfs::path& root, std::uint64_t mib) {
  const std::uint64_t total = mib << 20;
  Random random(1234);
  std::uint64_t count = 0;
  std::string content;
  for (std::uint64_t bytes = 0; bytes < total * 2 / 5; ++count) {
    const std::uint64_t size = std::min(total / 4, total * 2 / 5 - bytes);
    content.clear();
    AppendNoise(content, static_cast<std::size_t>(size), random);
    WriteWholeFile(root / ("videos/clip" + std::to_string(count) + ".mp4"), content);
    bytes += size;
  }
  static const char* const kPhotoExtensions[] = {"jpg", "heic", "png", "mp3", "flac", "zip"};
  for (std::uint64_t bytes = 0; bytes < total / 2; ++count) {
    const std::uint64_t size = random.LogUniform(1 << 20, 8 << 20);
    content.clear();
    AppendNoise(content, static_cast<std::size_t>(size), random);
    WriteWholeFile(root / ("photos/" + FolderFor(random) + "img" + std::to_string(count) + "." +
                           kPhotoExtensions[random.Below(6)]),
                   content);
    bytes += size;
  }
  for (std::uint64_t bytes = 0; bytes < total / 10; ++count) {
    const std::uint64_t size = random.LogUniform(8 << 10, 64 << 10);
    content.clear();
    AppendNoise(content, static_cast<std::size_t>(size), random);
    WriteWholeFile(root / ("photos/thumbs/" + std::to_string(count % 50) + "/t" + std::to_string(count) + ".jpg"),
                   content);
    bytes += size;
  }
  std::cerr << "media tree: " << count << " files, about " << mib << " MiB\n";
}

void WriteSmallFiles(const stdfs::path& root, std::uint64_t files) {
  Random random(99);
  const TextSource text;
  std::string content;
  for (std::uint64_t i = 0; i < files; ++i) {
    const std::uint64_t size = 1024 + random.Below(15 * 1024 + 1);
    content.clear();
    if (random.Below(2) == 0) {
      text.Append(content, static_cast<std::size_t>(size), random);
    } else {
      AppendNoise(content, static_cast<std::size_t>(size), random);
    }
    WriteWholeFile(root / ("folder" + std::to_string(i % 200)) / ("file" + std::to_string(i) + ".txt"), content);
  }
  std::cerr << "small files: " << files << " in 200 folders\n";
}

// COUNT files of 1 to 4 KiB of random bytes (nothing to compress, nothing shared) in 1,000 folders.
void WriteTinyFiles(const stdfs::path& root, std::uint64_t files) {
  Random random(101);
  std::string content;
  for (std::uint64_t i = 0; i < files; ++i) {
    const std::uint64_t size = 1024 + random.Below(3 * 1024 + 1);
    content.clear();
    AppendNoise(content, static_cast<std::size_t>(size), random);
    WriteWholeFile(root / ("folder" + std::to_string(i % 1000)) / ("file" + std::to_string(i) + ".bin"), content);
  }
  std::cerr << "tiny files: " << files << " in 1000 folders\n";
}

// ---- The engines (tests/support/EngineRunner.h).

int RunBackup(const std::string& source, const std::string& storage, const std::string& cache,
              const std::string& password) {
  const zel::runner::RunResult result = zel::runner::RunBackup(source, {storage, cache, password});
  std::cerr << "backup: " << result.summary << "\n";
  return result.errorCount == 0 ? 0 : 1;
}

int RunRestore(const std::string& storage, const std::string& cache, const std::string& destination,
               const std::string& password) {
  const zel::runner::RunResult result =
      zel::runner::RunRestore({storage, cache, password}, zel::runner::NewestArchivedSnapshot(storage), destination);
  std::cerr << "restore: " << result.summary << "\n";
  for (std::size_t i = 0; i < result.errors.size() && i < 10; ++i) {
    std::cerr << "restore: error " << result.errors[i] << "\n";
  }
  return result.errorCount == 0 ? 0 : 1;
}

// Runs the command and prints its wall time and the peak resident memory of the child (wait4's rusage).
int Measure(char** argv) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 2;
  }
  if (child == 0) {
    ::execvp(argv[0], argv);
    std::perror(argv[0]);
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(child, &status, 0, &usage) < 0) {
    std::perror("wait4");
    return 2;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "%.3f %ld\n", wall, usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Absolute(const char* path) {
  return stdfs::absolute(path).lexically_normal().string();
}

std::string Storage(const char* storage) {
  return zel::runner::IsObjectStore(storage) ? std::string(storage) : Absolute(storage);
}

int Usage() {
  std::cerr
      << "usage: stow_compare tree|text-tree|media-tree DIR MIB | small-files DIR COUNT | tiny-files DIR COUNT |\n"
         "       backup SOURCE STORAGE CACHE [PASSWORD] |\n"
         "       restore STORAGE CACHE DESTINATION [PASSWORD] | measure COMMAND [ARG...] |\n"
         "       store-bytes swift:CONTAINER | store-remove swift:CONTAINER\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return Usage();
  }
  const std::string command = argv[1];
  try {
    if (command == "tree" && argc == 4) {
      WriteMixedTree(argv[2], std::stoull(argv[3]));
      return 0;
    }
    if (command == "text-tree" && argc == 4) {
      WriteTextTree(argv[2], std::stoull(argv[3]));
      return 0;
    }
    if (command == "media-tree" && argc == 4) {
      WriteMediaTree(argv[2], std::stoull(argv[3]));
      return 0;
    }
    if (command == "tiny-files" && argc == 4) {
      WriteTinyFiles(argv[2], std::stoull(argv[3]));
      return 0;
    }
    if (command == "small-files" && argc == 4) {
      WriteSmallFiles(argv[2], std::stoull(argv[3]));
      return 0;
    }
    if (command == "backup" && (argc == 5 || argc == 6)) {
      return RunBackup(Absolute(argv[2]), Storage(argv[3]), Absolute(argv[4]), argc == 6 ? argv[5] : "");
    }
    if (command == "restore" && (argc == 5 || argc == 6)) {
      return RunRestore(Storage(argv[2]), Absolute(argv[3]), Absolute(argv[4]), argc == 6 ? argv[5] : "");
    }
    if (command == "measure" && argc >= 3) {
      return Measure(argv + 2);
    }
    if (command == "store-bytes" && argc == 3 && zel::runner::IsObjectStore(argv[2])) {
      std::cout << zel::runner::StoredBytes(argv[2]) << "\n";
      return 0;
    }
    if (command == "store-remove" && argc == 3 && zel::runner::IsObjectStore(argv[2])) {
      zel::runner::RemoveObjectStore(argv[2]);
      return 0;
    }
  } catch (const zel::Exception& e) {
    std::cerr << command << " failed: " << e.GetFullDescription() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << command << " failed: " << e.what() << "\n";
    return 1;
  }
  return Usage();
}

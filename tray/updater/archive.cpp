#include "tray/updater/archive.h"

#include <zip.h>

#include "tray/updater/private_files.h"
#include "tray/updater/text.h"
#include "tray/updater/windows_names.h"

namespace cinevo::updater {
namespace {

zip_t* za(void* p) { return static_cast<zip_t*>(p); }

std::string entry_error(std::string_view name, std::string_view why) {
  return "refusing archive entry `" + detail::shorten(name) + "`: " + std::string(why);
}

// Checks a stored name and gives its safe relative form.
base::Result<std::string> safe_relative_path(std::string_view name) {
  if (name.empty()) return base::fail(entry_error(name, "the entry has no name"));
  if (name.front() == '/' || name.front() == '\\')
    return base::fail(entry_error(name, "absolute paths are not allowed"));
  if (name.find(':') != std::string_view::npos)
    return base::fail(entry_error(name, "drive letters and stream names are not allowed"));
  std::string out;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..")
      return base::fail(entry_error(name, "\"..\" components are not allowed"));
    if (!part.empty() && part != ".") {
      if (auto fault = windows_name_fault(part)) return base::fail(entry_error(name, *fault));
      if (!out.empty()) out += '/';
      out.append(part);
    }
    start = end + 1;
  }
  if (out.empty()) return base::fail(entry_error(name, "the entry has no name"));
  return out;
}

base::Status make_parents(const std::filesystem::path& dir, const std::string& rel) {
  std::filesystem::path current = dir;
  const std::filesystem::path parent = std::filesystem::path(rel).parent_path();
  for (const auto& part : parent) {
    current /= part;
    // Links are never extracted, so an existing name here is one of our own directories or a
    // file of the same name.
    if (auto st = files::make_private_dir(current); !st) return st;
  }
  return {};
}

}  // namespace

ZipReader::ZipReader(void* archive) : archive_(archive) {}
ZipReader::ZipReader(ZipReader&& other) noexcept : archive_(other.archive_) {
  other.archive_ = nullptr;
}
ZipReader& ZipReader::operator=(ZipReader&& other) noexcept {
  if (this != &other) {
    if (archive_ != nullptr) zip_discard(za(archive_));
    archive_ = other.archive_;
    other.archive_ = nullptr;
  }
  return *this;
}
ZipReader::~ZipReader() {
  if (archive_ != nullptr) zip_discard(za(archive_));
}

base::Result<ZipReader> ZipReader::open(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string msg = zip_error_strerror(&error);
    zip_error_fini(&error);
    return base::fail(msg);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    std::string msg = zip_error_strerror(&error);
    zip_error_fini(&error);
    zip_source_free(source);
    return base::fail(msg);
  }
  zip_error_fini(&error);
  return ZipReader(archive);
}

base::Result<std::vector<ZipEntry>> ZipReader::entries() {
  const zip_int64_t count = zip_get_num_entries(za(archive_), 0);
  if (count < 0) return base::fail(zip_strerror(za(archive_)));
  std::vector<ZipEntry> out;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za(archive_), index, 0, &st) != 0) return base::fail(zip_strerror(za(archive_)));
    const std::string_view name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
    auto rel = safe_relative_path(name);
    if (!rel) return base::fail(rel.error());
    bool directory = name.back() == '/' || name.back() == '\\';
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za(archive_), index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      // The high half holds the Unix file mode; its type bits as the format records them.
      constexpr zip_uint32_t type_mask = 0170000, link = 0120000, dir = 0040000, file = 0100000;
      const zip_uint32_t type = (attributes >> 16) & type_mask;
      if (type == link) return base::fail(entry_error(name, "links are not allowed"));
      if (type == dir) directory = true;
      else if (type != 0 && type != file)
        return base::fail(entry_error(name, "only files and directories are allowed"));
    }
    ZipEntry entry;
    entry.index = index;
    entry.path = std::move(*rel);
    entry.directory = directory;
    entry.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    out.push_back(std::move(entry));
  }
  return out;
}

base::Status ZipReader::read(const ZipEntry& entry,
                             const std::function<base::Status(std::string_view)>& sink) {
  zip_file_t* file = zip_fopen_index(za(archive_), entry.index, 0);
  if (file == nullptr) return base::fail(zip_strerror(za(archive_)));
  char buffer[1 << 16];
  base::Status status;
  for (;;) {
    const zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
    if (n < 0) {
      status = base::fail(zip_file_strerror(file));
      break;
    }
    if (n == 0) break;
    if (status = sink(std::string_view(buffer, static_cast<std::size_t>(n))); !status) break;
  }
  zip_fclose(file);
  return status;
}

base::Status extract_zip(std::string_view bytes, const std::filesystem::path& dir) {
  auto reader = ZipReader::open(bytes);
  if (!reader) return base::fail(reader.error());
  auto entries = reader->entries();
  if (!entries) return base::fail(entries.error());
  for (const auto& entry : *entries) {
    if (auto st = make_parents(dir, entry.path); !st) return base::fail(entry.path, st.error());
    const std::filesystem::path target = dir / entry.path;
    if (entry.directory) {
      if (auto st = files::make_private_dir(target); !st) return base::fail(entry.path, st.error());
      continue;
    }
    auto file = files::NewFile::create(target);
    if (!file) return base::fail(entry.path, file.error());
    base::Status st = reader->read(entry, [&file](std::string_view chunk) { return file->write(chunk); });
    if (auto closed = file->close(); !closed && st) st = closed;
    if (!st) return base::fail(entry.path, st.error());
  }
  return {};
}

}  // namespace cinevo::updater

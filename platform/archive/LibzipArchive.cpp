// The archive operations over libzip. Every archive is opened through LibzipFileSource, so
// libzip's whole-archive rewrite on zip_close lands in a flushed temporary file that replaces the
// target by one rename.

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "platform/archive/Archive.h"
#include "platform/archive/LibzipFileSource.h"
#include "platform/log/RequestValue.h"

namespace kestrom::archive {

namespace {

// Size of the stack buffer that each zip_fread in copyOpenEntry fills, so a sink never gets a
// chunk longer than 16384 bytes.
constexpr std::size_t kChunkBytes = 16384;
// 8 << 20 is 8388608: readEntry reserves min(declared, this), so an entry declaring 100000000
// bytes reserves 8388608 and one declaring 1000 reserves 1000.
constexpr std::uint64_t kReserveLimit = 8 << 20;  // beyond this the buffer grows as the data comes

// Used when an OpenArchive still owns its archive at destruction: zip_discard drops pending
// changes without writing, so an early return leaves the file untouched.
struct ArchiveDiscarder {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
// Closes the entry handle on every return from copyOpenEntry, the error returns included.
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

/// An open archive and the source under it; the archive is discarded before the source goes.
struct OpenArchive {
  std::unique_ptr<LibzipFileSource> source;
  // Declared after source because members are destroyed in reverse order, which is what lets
  // libzip's discard still call back into a live source.
  std::unique_ptr<zip_t, ArchiveDiscarder> zip;
};

// Maps libzip's code onto the archive error kinds; codes not listed, such as ZIP_ER_READ,
// ZIP_ER_SEEK or ZIP_ER_MEMORY, become io, which readFailure may narrow further.
ArchiveErrorCode codeFor(int zipError) {
  switch (zipError) {
    case ZIP_ER_NOENT:
      return ArchiveErrorCode::missingFile;
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_MULTIDISK:
      return ArchiveErrorCode::notAZip;
    case ZIP_ER_CRC:
    case ZIP_ER_ZLIB:
    case ZIP_ER_EOF:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_COMPRESSED_DATA:
      return ArchiveErrorCode::damagedEntry;
    default:
      return ArchiveErrorCode::io;
  }
}

auto failure(ArchiveErrorCode code, std::string message) {
  return makeUnexpected(ArchiveError{code, std::move(message)});
}

// The message is `what`, then ": " and libzip's own text for the error; the code comes from
// codeFor.
auto libzipFailure(zip_error_t* error, const std::string& what) {
  return failure(codeFor(zip_error_code_zip(error)), what + ": " + zip_error_strerror(error));
}

/// Whether libzip's failure is the system's (an errno behind it, or no memory) and not the
/// archive's bytes: an offset past the end of the file fails as "Invalid argument" too.
bool systemFailure(zip_error_t* error) {
  // No memory carries no errno, yet it is still the system's and not the bytes'.
  if (zip_error_code_zip(error) == ZIP_ER_MEMORY) return true;
  // Only an errno-type system part yields a code; a zlib part or none leaves 0, which counts as
  // the archive's.
  const int code = zip_error_system_type(error) == ZIP_ET_SYS ? zip_error_code_system(error) : 0;
  return code != 0 && code != EINVAL && code != EOVERFLOW;
}

/// A failure reading the archive: io when it is the system's, else `inBytes` (what libzip did not
/// tell apart lies in the archive's bytes).
auto readFailure(zip_error_t* error, const std::string& what, ArchiveErrorCode inBytes) {
  auto failed = libzipFailure(error, what);
  // Only io is narrowed: ZIP_ER_SEEK with EINVAL maps to io in codeFor and then becomes inBytes,
  // while ZIP_ER_READ with EIO stays io; missingFile, notAZip and damagedEntry are kept as codeFor
  // gave them.
  if (failed.value().code == ArchiveErrorCode::io && !systemFailure(error)) failed.value().code = inBytes;
  return failed;
}

/// An entry's name as messages show it: quoted, and cut as logged request values are, since the
/// names come from archives anyone may hand over.
std::string inQuotes(std::string_view name) {
  std::string quoted(1, '"');  // appended, not inserted in front: g++ 12 misreads that as overlapping
  return quoted.append(log::requestValue(name)).append(1, '"');
}

// libzip takes names as C strings, so an embedded NUL would silently cut the name to a different
// one; an empty name is never a usable entry.
bool usableName(std::string_view name) { return !name.empty() && name.find('\0') == std::string_view::npos; }

// read opens read-only, replace creates and truncates so nothing of an old file is parsed, and
// update passes no flags, so the file must already hold an archive.
ArchiveResult<OpenArchive> openArchive(const std::filesystem::path& path, LibzipFileSource::Access access) {
  auto source = LibzipFileSource::open(path, access);
  if (!source) return makeUnexpected(std::move(source.error()));

  zip_error_t error;
  zip_error_init(&error);
  // Finalizes the error on every return, after libzipFailure or readFailure has copied its text
  // into the message.
  struct ErrorFini {
    zip_error_t* error;
    ~ErrorFini() { zip_error_fini(error); }
  } fini{&error};

  zip_source_t* zipSource = (*source)->makeSource(&error);
  if (zipSource == nullptr) return libzipFailure(&error, "Unable to read " + path.string());
  int flags = 0;
  if (access == LibzipFileSource::Access::read) flags = ZIP_RDONLY;
  if (access == LibzipFileSource::Access::replace) flags = ZIP_CREATE | ZIP_TRUNCATE;
  zip_t* archive = zip_open_from_source(zipSource, flags, &error);
  if (archive == nullptr) {
    // libzip leaves the source to the caller when opening fails; once the open succeeds the
    // archive owns it.
    zip_source_free(zipSource);
    auto failed = readFailure(&error, "Unable to open the archive " + path.string(), ArchiveErrorCode::notAZip);
    // A system failure on open is reported as unreadableFile, the kind LibzipFileSource::open
    // gives a file it cannot read; failures in the bytes become notAZip.
    if (failed.value().code == ArchiveErrorCode::io) failed.value().code = ArchiveErrorCode::unreadableFile;
    return failed;
  }
  return OpenArchive{std::move(*source), std::unique_ptr<zip_t, ArchiveDiscarder>(archive)};
}

/// Writes the archive's changes (through the source's temporary file) and closes it.
ArchiveResult<void> closeArchive(OpenArchive& opened, const std::filesystem::path& path) {
  // zip_close runs the whole rewrite through the source's callbacks and frees the zip_t on
  // success; on failure the zip_t stays owned and the deleter discards it.
  if (zip_close(opened.zip.get()) == 0) {
    (void)opened.zip.release();  // zip_close freed it
    return {};
  }
  const std::string what = "Unable to write the archive " + path.string();
  // A failed file-system step in the source is reported with its own step and errno text, which
  // says more than libzip's code for it.
  if (!opened.source->failure().empty()) return failure(ArchiveErrorCode::io, what + ": " + opened.source->failure());
  return libzipFailure(zip_get_error(opened.zip.get()), what);
}

/// Adds `bytes` to be stored uncompressed under `name`, or as the new data of entry `index`.
ArchiveResult<void> putEntry(zip_t* archive, std::string_view name, std::string_view bytes, zip_int64_t index,
                             const std::filesystem::path& path) {
  // With freep 0 libzip neither copies nor frees `bytes`, so the caller's data must stay alive
  // until zip_close has read it; both writers close before returning.
  zip_source_t* data = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
  if (data == nullptr) return libzipFailure(zip_get_error(archive), "Unable to add " + inQuotes(name) + " to " + path.string());
  // A string_view need not end in NUL; libzip needs a terminated name.
  const std::string nameText(name);
  // A non-negative index replaces the data of that entry and keeps its name; -1 adds a new entry.
  if (index >= 0) {
    if (zip_file_replace(archive, static_cast<zip_uint64_t>(index), data, 0) < 0) {
      // After a failed replace or add the data source is still the caller's to free; after a
      // success the archive owns it, so later failures do not free it.
      zip_source_free(data);
      return libzipFailure(zip_get_error(archive), "Unable to replace " + inQuotes(name) + " in " + path.string());
    }
  } else {
    index = zip_file_add(archive, nameText.c_str(), data, 0);
    if (index < 0) {
      zip_source_free(data);
      zip_error_t* error = zip_get_error(archive);
      // In writeArchive this means two entries share a name, a fault of the input and not of the
      // file system.
      if (zip_error_code_zip(error) == ZIP_ER_EXISTS)
        return failure(ArchiveErrorCode::invalidEntry, "The entry name " + inQuotes(name) + " appears twice");
      return libzipFailure(error, "Unable to add " + inQuotes(name) + " to " + path.string());
    }
  }
  // Both added and replaced entries are stored with ZIP_CM_STORE, overriding the compression
  // libzip would pick.
  if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) < 0)
    return libzipFailure(zip_get_error(archive), "Unable to store " + inQuotes(name) + " uncompressed");
  return {};
}

auto entryTooLarge(std::string_view name, const std::filesystem::path& archive, std::uint64_t maxBytes) {
  return failure(ArchiveErrorCode::entryTooLarge, "The entry " + inQuotes(name) + " of " + archive.string() +
                                                      " holds more than the " + std::to_string(maxBytes) +
                                                      " bytes allowed");
}

/// The size entry `index` declares (0 when it declares none); entryTooLarge past `maxBytes`.
ArchiveResult<std::uint64_t> declaredSize(zip_t* zip, zip_uint64_t index, std::string_view name,
                                          const std::filesystem::path& archive, std::uint64_t maxBytes) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(zip, index, 0, &stat) < 0)
    return readFailure(zip_get_error(zip), "Unable to read the entry " + inQuotes(name) + " of " + archive.string(),
                       ArchiveErrorCode::damagedEntry);
  // The size checked is the uncompressed size the directory declares: with maxBytes 100, 101 fails
  // and 100 passes, and an entry with no declared size passes here and is bounded while it is
  // read.
  if ((stat.valid & ZIP_STAT_SIZE) && stat.size > maxBytes) return entryTooLarge(name, archive, maxBytes);
  // Sinks see this 0 as "unknown", so readEntry then reserves nothing.
  return (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
}

/// `copyEntry` on an archive already open.
ArchiveResult<std::uint64_t> copyOpenEntry(zip_t* zip, zip_uint64_t index, std::string_view name,
                                           const std::filesystem::path& archive, std::uint64_t maxBytes,
                                           const EntrySink& sink) {
  // The declared size is refused before anything is handed on...
  auto declared = declaredSize(zip, index, name, archive, maxBytes);
  if (!declared) return declared;

  // Flags 0 decompresses while zip_fread reads; an entry whose method or encryption libzip lacks
  // fails here and is reported as damagedEntry.
  std::unique_ptr<zip_file_t, EntryCloser> file(zip_fopen_index(zip, index, 0));
  if (!file)
    return readFailure(zip_get_error(zip), "Unable to read the entry " + inQuotes(name) + " of " + archive.string(),
                       ArchiveErrorCode::damagedEntry);
  std::uint64_t copied = 0;
  char chunk[kChunkBytes];
  for (;;) {
    // zip_fread returns the bytes it read, 0 at the end of the entry and a negative value on
    // failure.
    const zip_int64_t n = zip_fread(file.get(), chunk, sizeof chunk);
    if (n < 0)
      return readFailure(zip_file_get_error(file.get()),
                         "Unable to read the entry " + inQuotes(name) + " of " + archive.string(),
                         ArchiveErrorCode::damagedEntry);
    if (n == 0) break;
    // ...and data that runs past what the directory declared is cut off at the limit.
    if (static_cast<std::uint64_t>(n) > maxBytes - copied) return entryTooLarge(name, archive, maxBytes);
    // A non-empty string from the sink is its refusal and becomes io with the sink's text; the
    // sink also gets the declared size, or 0 when none is declared.
    if (auto refused = sink(std::string_view(chunk, static_cast<std::size_t>(n)), *declared); !refused.empty())
      return failure(ArchiveErrorCode::io, "Unable to copy the entry " + inQuotes(name) + " of " + archive.string() +
                                               ": " + refused);
    copied += static_cast<std::uint64_t>(n);
  }
  // The count actually copied, which can differ from the declared size.
  return copied;
}

}  // namespace

ArchiveResult<std::uint64_t> copyEntry(const std::filesystem::path& archive, std::string_view name,
                                       std::uint64_t maxBytes, const EntrySink& sink) {
  // The archive is opened for this one call and discarded when opened goes out of scope.
  auto opened = openArchive(archive, LibzipFileSource::Access::read);
  if (!opened) return makeUnexpected(std::move(opened.error()));
  zip_t* zip = opened->zip.get();

  const std::string nameText(name);
  // flags 0 matches the stored name exactly, case included; an unusable name skips libzip and
  // reports noSuchEntry the same way.
  const zip_int64_t index = usableName(name) ? zip_name_locate(zip, nameText.c_str(), 0) : -1;
  if (index < 0)
    return failure(ArchiveErrorCode::noSuchEntry, "The archive " + archive.string() + " has no entry " + inQuotes(name));
  return copyOpenEntry(zip, static_cast<zip_uint64_t>(index), name, archive, maxBytes, sink);
}

// Every declared size is checked before any entry is decompressed; the second pass then reads each
// one through a discarding sink, and the first failure comes back with its entry's name attached.
ArchiveResult<void> verifyEntries(const std::filesystem::path& archive,
                                  const std::function<std::uint64_t(std::string_view name)>& maxBytes) {
  auto opened = openArchive(archive, LibzipFileSource::Access::read);
  if (!opened) return makeUnexpected(std::move(opened.error()));
  zip_t* zip = opened->zip.get();
  // A negative count, libzip's failure, is clamped to 0 and leaves nothing to check.
  const auto count = static_cast<zip_uint64_t>(std::max<zip_int64_t>(zip_get_num_entries(zip, 0), 0));
  const auto nameOf = [zip](zip_uint64_t index) -> std::string_view {
    const char* name = zip_get_name(zip, index, 0);
    // The view points into libzip's memory and is only used while zip stays open; a name libzip
    // cannot give becomes empty.
    return name ? name : "";
  };
  const auto failed = [&](ArchiveError error, zip_uint64_t index) {
    error.entry = nameOf(index);
    return makeUnexpected(std::move(error));
  };
  for (zip_uint64_t index = 0; index < count; ++index)
    if (auto declared = declaredSize(zip, index, nameOf(index), archive, maxBytes(nameOf(index))); !declared)
      return failed(std::move(declared.error()), index);
  // Accepts every chunk, so only decompression, CRC and size limits can fail the second pass.
  const EntrySink discard = [](std::string_view, std::uint64_t) { return std::string(); };
  for (zip_uint64_t index = 0; index < count; ++index)
    if (auto read = copyOpenEntry(zip, index, nameOf(index), archive, maxBytes(nameOf(index)), discard); !read)
      return failed(std::move(read.error()), index);
  return {};
}

ArchiveResult<std::string> readEntry(const std::filesystem::path& archive, std::string_view name,
                                     std::uint64_t maxBytes) {
  std::string bytes;
  auto copied = copyEntry(archive, name, maxBytes, [&](std::string_view chunk, std::uint64_t declared) {
    // Runs once, on the first chunk, since chunks are never empty; an empty entry never calls the
    // sink and returns an empty string.
    if (bytes.empty()) bytes.reserve(static_cast<std::size_t>(std::min(declared, kReserveLimit)));
    bytes.append(chunk);
    return std::string();
  });
  // On failure the bytes gathered so far are dropped.
  if (!copied) return makeUnexpected(std::move(copied.error()));
  return bytes;
}

ArchiveResult<std::vector<EntryInfo>> listEntries(const std::filesystem::path& archive) {
  auto opened = openArchive(archive, LibzipFileSource::Access::read);
  if (!opened) return makeUnexpected(std::move(opened.error()));
  zip_t* zip = opened->zip.get();

  std::vector<EntryInfo> entries;
  // A negative count, libzip's failure, runs the loop zero times and lists nothing.
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(zip, static_cast<zip_uint64_t>(index), 0, &stat) < 0)
      return libzipFailure(zip_get_error(zip), "Unable to list " + archive.string());
    // A name or size the entry does not give becomes "" or 0.
    entries.push_back({(stat.valid & ZIP_STAT_NAME) ? stat.name : "", (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0});
  }
  return entries;
}

ArchiveResult<void> writeArchive(const std::filesystem::path& target, std::span<const NewEntry> entries) {
  // Held until return, so the steps the source takes inside closeArchive are counted within this
  // call.
  files::StepFailures::Write steps(writeSteps());  // the step count of archive::testing
  // The entries and every name are checked before the target is opened, so a refused call leaves
  // the file as it was.
  if (entries.empty()) return failure(ArchiveErrorCode::invalidEntry, "An archive needs at least one entry");
  for (const auto& entry : entries) {
    if (!usableName(entry.name))
      return failure(ArchiveErrorCode::invalidEntry, "Unusable entry name " + inQuotes(entry.name));
  }
  auto opened = openArchive(target, LibzipFileSource::Access::replace);
  if (!opened) return makeUnexpected(std::move(opened.error()));
  for (const auto& entry : entries) {
    // Nothing reaches the file before zip_close, so a failed put returns with the archive
    // discarded and the target unchanged.
    if (auto put = putEntry(opened->zip.get(), entry.name, entry.bytes, -1, target); !put) return put;
  }
  // The target is replaced only here, by the source's rename of its flushed temporary file.
  return closeArchive(*opened, target);
}

ArchiveResult<void> replaceEntry(const std::filesystem::path& archive, std::string_view name, std::string_view bytes,
                                 IfMissing ifMissing) {
  files::StepFailures::Write steps(writeSteps());  // the step count of archive::testing
  if (!usableName(name)) return failure(ArchiveErrorCode::invalidEntry, "Unusable entry name " + inQuotes(name));
  // update needs an existing archive: a missing file fails with missingFile whatever ifMissing
  // says.
  auto opened = openArchive(archive, LibzipFileSource::Access::update);
  if (!opened) return makeUnexpected(std::move(opened.error()));
  zip_t* zip = opened->zip.get();

  const std::string nameText(name);
  const zip_int64_t index = zip_name_locate(zip, nameText.c_str(), 0);
  // When missing entries are allowed, index stays -1 and putEntry adds the entry instead of
  // replacing it.
  if (index < 0 && ifMissing == IfMissing::fail)
    return failure(ArchiveErrorCode::noSuchEntry, "The archive " + archive.string() + " has no entry " + inQuotes(name));
  if (auto put = putEntry(zip, name, bytes, index, archive); !put) return put;
  // Rewrites the whole archive through a temporary file, the unchanged entries included.
  return closeArchive(*opened, archive);
}

}  // namespace kestrom::archive

/*
 * Loads, saves and formats the CLI configuration kept as YAML under the home folder. Loading lays
 * the file's entries over the production service URLs in one settings tree, then reads each record
 * through RecordReader, which accepts a mapping by field name or a list by position and names the
 * failing key in its errors. Saving renders the same keys with YamlBlockWriter and replaces the
 * file atomically, following symbolic links so a linked file stays linked. The error builders give
 * each failure its code and debug text.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "config/file_source.h"
#include "config/settings.h"
#include "core/io_error.h"
#include "core/utf8.h"
#include "config/yaml_writer.h"
#include "core/log.h"
#include "core/paths.h"

namespace tarn::config {
namespace {

constexpr std::string_view kLogTarget = "tarn_sdk::internal::config";

using Kind = SettingsValue::Kind;

// Only a Text value passes; a number, list or mapping fails with the value's description and the
// full key, such as `service.frontend_url`.
Result<std::string> read_text(const SettingsValue& value, std::string_view key) {
  if (value.kind() == Kind::Text) return value.text();
  return fail(fmt::format("invalid type: {}, expected a string for key `{}`", value.describe(), key));
}

// A record's fields, from a mapping by name or from a list by position.
class RecordReader {
 public:
  // The length check runs before the kind check, so a list too short for the record fails on its
  // length: a two-item list for OrganizationIdentifier (three fields) gives "invalid length 2".
  // Any kind other than a mapping or a list is a type error.
  static Result<RecordReader> open(const SettingsValue& value, std::string key,
                                   std::string_view record, size_t field_count) {
    if (value.kind() == Kind::List && value.list_size() < field_count) {
      return fail(fmt::format("invalid length {}, expected struct {} with {} elements for key `{}`",
                              value.list_size(), record, field_count, key));
    }
    if (value.kind() != Kind::Map && value.kind() != Kind::List) {
      return fail(fmt::format("invalid type: {}, expected struct {} for key `{}`", value.describe(),
                              record, key));
    }
    return RecordReader(value, std::move(key));
  }

  // An absent field, whether a missing key or a list with no item at that index, is a
  // missing-field error naming the record's key.
  Result<std::string> required_text(size_t index, std::string_view name) const {
    auto field = this->field(index, name);
    if (!field) return fail(fmt::format("missing field `{}` for key `{}`", name, key_));
    return read_text(*field, field_key(index, name));
  }

  // Absent and null both give nullopt; a present field of any kind other than text is still an
  // error.
  Result<std::optional<std::string>> optional_text(size_t index, std::string_view name) const {
    auto field = this->field(index, name);
    if (!field || field->kind() == Kind::Null) return std::nullopt;
    return read_text(*field, field_key(index, name));
  }

 private:
  // Holds a reference to value, so a reader must not outlive the SettingsValue it was opened on.
  RecordReader(const SettingsValue& value, std::string key) : value_(value), key_(std::move(key)) {}

  std::optional<SettingsValue> field(size_t index, std::string_view name) const {
    if (value_.kind() == Kind::List) return value_.list_item(index);
    return value_.get(name);
  }

  // Key path for error messages: the list form gives `service[1]`, the mapping form
  // `service.frontend_url`.
  std::string field_key(size_t index, std::string_view name) const {
    return value_.kind() == Kind::List ? fmt::format("{}[{}]", key_, index)
                                       : fmt::format("{}.{}", key_, name);
  }

  const SettingsValue& value_;
  std::string key_;
};

// A missing or null key means no default identifier; otherwise name and id are both required, name
// first in a list.
template <class Id>
Result<std::optional<Id>> read_identifier(const SettingsValue& root, std::string_view key,
                                          std::string_view record) {
  const auto value = root.get(key);
  if (!value || value->kind() == Kind::Null) return std::nullopt;
  auto reader = RecordReader::open(*value, std::string(key), record, 2);
  if (!reader) return fail(std::move(reader.error()));
  auto name = reader->required_text(0, "name");
  if (!name) return fail(std::move(name.error()));
  auto id = reader->required_text(1, "id");
  if (!id) return fail(std::move(id.error()));
  return Id{std::move(*name), std::move(*id)};
}

Result<TarnServiceConfig> read_service(const SettingsValue& root) {
  const auto value = root.get("service");
  if (!value) return fail("missing field `service`");
  auto reader = RecordReader::open(*value, "service", "TarnServiceConfig", 2);
  if (!reader) return fail(std::move(reader.error()));
  auto controlplane_url = reader->required_text(0, "controlplane_url");
  if (!controlplane_url) return fail(std::move(controlplane_url.error()));
  auto frontend_url = reader->required_text(1, "frontend_url");
  if (!frontend_url) return fail(std::move(frontend_url.error()));
  return TarnServiceConfig{std::move(*controlplane_url), std::move(*frontend_url)};
}

// Only the name is required; id and slug may be absent or null. A list form still needs all three
// positions.
Result<OrganizationIdentifier> read_organization(const SettingsValue& root) {
  const auto value = root.get("default_organization");
  if (!value) return fail("missing field `default_organization`");
  auto reader = RecordReader::open(*value, "default_organization", "OrganizationIdentifier", 3);
  if (!reader) return fail(std::move(reader.error()));
  auto name = reader->required_text(0, "name");
  if (!name) return fail(std::move(name.error()));
  auto id = reader->optional_text(1, "id");
  if (!id) return fail(std::move(id.error()));
  auto slug = reader->optional_text(2, "slug");
  if (!slug) return fail(std::move(slug.error()));
  return OrganizationIdentifier{std::move(*name), std::move(*id), std::move(*slug)};
}

// Records are read in a fixed order and the first failure is returned as it stands, so a broken
// `service` hides any later error.
Result<TarnCLIConfig> read_config(const SettingsValue& root) {
  TarnCLIConfig config;
  auto service = read_service(root);
  if (!service) return fail(std::move(service.error()));
  config.service = std::move(*service);
  auto organization = read_organization(root);
  if (!organization) return fail(std::move(organization.error()));
  config.default_organization = std::move(*organization);
  auto deployment =
      read_identifier<DeploymentIdentifier>(root, "default_deployment", "DeploymentIdentifier");
  if (!deployment) return fail(std::move(deployment.error()));
  config.default_deployment = std::move(*deployment);
  auto cluster = read_identifier<ClusterIdentifier>(root, "default_cluster", "ClusterIdentifier");
  if (!cluster) return fail(std::move(cluster.error()));
  config.default_cluster = std::move(*cluster);
  auto space = read_identifier<SpaceIdentifier>(root, "default_space", "SpaceIdentifier");
  if (!space) return fail(std::move(space.error()));
  config.default_space = std::move(*space);
  return config;
}

// The production URLs are set before the file's entries, so an entry with the same key replaces
// them. A file that sets only `service.controlplane_url` keeps the production frontend URL. The
// file source is marked required.
Result<TarnCLIConfig> load_from(const std::string& path) {
  SettingsValue tree;
  if (auto r = tree.set("service.controlplane_url", SettingsValue(kProductionControlplaneUrl)); !r) {
    return fail(std::move(r.error()));
  }
  if (auto r = tree.set("service.frontend_url", SettingsValue(kProductionFrontendUrl)); !r) {
    return fail(std::move(r.error()));
  }
  auto entries = TarnConfigFileSource{path, true}.collect();
  if (!entries) return fail(std::move(entries.error()));
  for (auto& [key, value] : *entries) {
    if (auto r = tree.set(key, std::move(value)); !r) return fail(std::move(r.error()));
  }
  return read_config(tree);
}

// An absent identifier is written as a null value, which read_identifier reads back as no
// identifier, so a saved file loads to the same configuration.
template <class Id>
void write_identifier(YamlBlockWriter& w, std::string_view key, const std::optional<Id>& id) {
  if (!id) return w.null_value(key);
  w.begin_mapping(key);
  w.text_value("name", id->name);
  w.text_value("id", id->id);
  w.end_mapping();
}

// Writes every record in mapping form, under the keys the readers look up.
Result<std::string> to_yaml(const TarnCLIConfig& c) {
  YamlBlockWriter w;
  w.begin_mapping("service");
  w.text_value("controlplane_url", c.service.controlplane_url);
  w.text_value("frontend_url", c.service.frontend_url);
  w.end_mapping();
  w.begin_mapping("default_organization");
  w.text_value("name", c.default_organization.name);
  const auto optional_text = [&](std::string_view key, const std::optional<std::string>& text) {
    text ? w.text_value(key, *text) : w.null_value(key);
  };
  optional_text("id", c.default_organization.id);
  optional_text("slug", c.default_organization.slug);
  w.end_mapping();
  write_identifier(w, "default_deployment", c.default_deployment);
  write_identifier(w, "default_cluster", c.default_cluster);
  write_identifier(w, "default_space", c.default_space);
  return std::move(w).finish();
}

// The file a save replaces: the path itself, or the file at the end of its
// chain of symbolic links (which may not exist yet), so that a linked
// configuration stays linked. A chain that ends at something other than a
// regular file (a device, a pipe, a folder) is no configuration to keep: the
// link itself is replaced, never what it points at.
Result<std::filesystem::path> link_target(const std::filesystem::path& config) {
  std::filesystem::path path = config;
  // At most 40 links are followed; a longer chain, such as a loop, fails with ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    // A path that cannot be examined, such as the end of a link to a file not created yet, is the
    // target as it stands.
    if (::lstat(path.c_str(), &st) != 0) return path;
    if (!S_ISLNK(st.st_mode)) return S_ISREG(st.st_mode) ? path : config;
    std::error_code ec;
    const auto next = std::filesystem::read_symlink(path, ec);
    if (ec) return fail(io_error(ec.value()));
    // A relative link is resolved against the folder holding the link: `a/config.yaml` pointing at
    // `real.yaml` becomes `a/real.yaml`.
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return fail(io_error(ELOOP));
}

// Writes `text` to a new file beside the target, flushed to disk, then renames
// it over the target: the file is always either the old one or the new one
// whole.
// An existing file's permission bits carry over to the new one, unless they
// keep its owner from reading or writing it: such a file could not be loaded,
// and the save that replaces it must not leave one that cannot be loaded
// either. It then gets the mode of a new file.
Result<> write_file_atomically(const std::string& config_path, std::string_view text) {
  auto target = link_target(config_path);
  if (!target) return fail(std::move(target.error()));
  // The temporary file sits in the target's folder so the rename stays within one file system; a
  // bare file name uses the working folder.
  const std::filesystem::path folder = target->parent_path().empty() ? "." : target->parent_path();
  struct stat st;
  // Only an existing regular file counts, and its stat also supplies the mode carried over below.
  const bool existed = ::stat(target->c_str(), &st) == 0 && S_ISREG(st.st_mode);

  std::string temp;
  int fd = -1;
  std::random_device entropy;
  // O_EXCL makes creation fail instead of reusing a file of that name, and O_NOFOLLOW refuses to
  // open through a symbolic link there. A name clash draws a new six-character suffix, up to 101
  // tries; any other error ends the save.
  for (int attempt = 0; fd < 0; ++attempt) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix(6, '\0');
    for (char& c : suffix) c = kAlphabet[entropy() % (sizeof kAlphabet - 1)];
    // A target `config.yaml` gives a hidden name such as `.config.yaml.tmp-k3x9q0` beside it.
    temp = (folder / ("." + target->filename().string() + ".tmp-" + suffix)).string();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) return fail(io_error(errno));
  }
  // From here on a failure closes and removes the temporary file, so the target is left untouched.
  const auto give_up = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(io_error(err));
  };
  constexpr mode_t kOwnerReadWrite = S_IRUSR | S_IWUSR;
  // The old mode carries over only when both owner bits are set; otherwise the file keeps its
  // creation mode of 0666 less the umask. The mask 07777 keeps the permission, set-id and sticky
  // bits.
  if (existed && (st.st_mode & kOwnerReadWrite) == kOwnerReadWrite &&
      ::fchmod(fd, st.st_mode & 07777) != 0) {
    return give_up(errno);
  }
  // write may take only part of the text or be interrupted; the loop resumes after the bytes
  // written and retries on EINTR.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  // The data is flushed before the rename, so the name never points at a file whose contents have
  // not reached the disk.
  if (::fsync(fd) != 0) return give_up(errno);
  // The descriptor is released by close whatever its result, so give_up, which would close it
  // again, is not used past this point.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(io_error(err));
  }
  // rename replaces the target in one step. On failure the temporary file is removed and the
  // target stays as it was. Errors in syncing the folder afterwards are ignored, because the new
  // file is already in place.
  if (::rename(temp.c_str(), target->c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(io_error(err));
  }
  // The rename itself reaches the disk with the folder.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

template <class Id>
std::string display_or_none(const std::optional<Id>& id,
                            const std::function<std::string(std::string_view)>& shown) {
  // An absent identifier shows as None; a present one has shown applied to its name and id and is
  // formatted as `name (id)`, e.g. `prod (d-1)`.
  return id ? display(Id{shown(id->name), shown(id->id)}) : "None";
}

}  // namespace

std::string display(const SpaceIdentifier& s) { return fmt::format("{} ({})", s.name, s.id); }
std::string display(const DeploymentIdentifier& d) { return fmt::format("{} ({})", d.name, d.id); }
std::string display(const ClusterIdentifier& c) { return fmt::format("{} ({})", c.name, c.id); }

// The message names the home path even when config_path fell back to a relative one; the code and
// debug text tell this case apart from other failures.
Error missing_config_error() {
  return Error("Missing config at `~/.tarn/config.yaml`: please run `tarn init`", kMissingConfig)
      .with_debug("MissingConfig");
}

// The reader's error becomes the source and its debug text is nested, giving
// `ConfigParsingError(...)`; config_io_error below nests its source the same way as
// `IoError(...)`.
Error config_parsing_error(Error reader_error) {
  std::string debug = fmt::format("ConfigParsingError({})", reader_error.debug());
  return Error("Config parsing error", kConfigParsingError)
      .with_source(std::move(reader_error))
      .with_debug(std::move(debug));
}

Error config_io_error(Error io_error) {
  std::string debug = fmt::format("IoError({})", io_error.debug());
  return Error("IO error", kIoError).with_source(std::move(io_error)).with_debug(std::move(debug));
}

// The prompt's text appears only in the debug form, in quotes; the message itself stays generic.
Error interactive_config_error(std::string prompt_error_text) {
  return Error("Interactive input error", kInteractiveConfigError)
      .with_debug(fmt::format("InteractiveConfigError(\"{}\")", prompt_error_text));
}

Error config_context_chain_error(Error chain) {
  return Error::wrap(kContextChainError, "ContextChainError", "", std::move(chain));
}

// Without a home folder the path is relative, so it then depends on the working folder.
std::string config_path() {
  if (auto home = home_dir()) return (std::filesystem::path(*home) / ".tarn" / "config.yaml").string();
  return ".tarn/config.yaml";
}

Result<SettingsEntries> TarnConfigFileSource::collect() const {
  // Each record key is listed alongside its dotted fields, so either form of key passes without a
  // warning.
  static constexpr std::string_view kKnownKeys[] = {
      "service",
      "service.controlplane_url",
      "service.frontend_url",
      "default_organization",
      "default_organization.name",
      "default_organization.id",
      "default_organization.slug",
      "default_deployment",
      "default_deployment.name",
      "default_deployment.id",
      "default_cluster",
      "default_cluster.name",
      "default_cluster.id",
      "default_space",
      "default_space.name",
      "default_space.id",
  };
  // A read failure is returned before any key is checked.
  auto entries = read_settings_file(path, required);
  if (!entries) return entries;
  // Unknown keys only draw one warning each and stay in the entries handed back.
  for (const auto& [key, value] : *entries) {
    if (std::ranges::find(kKnownKeys, key) == std::end(kKnownKeys)) {
      log::warn(kLogTarget, "Unknown field in config file: {}", key);
    }
  }
  return entries;
}

std::string TarnConfigFileSource::debug() const {
  // Doubled braces print as literal braces in fmt.
  return fmt::format("TarnConfigFileSource {{ path: \"{}\", required: {} }}", path, required);
}

Result<TarnCLIConfig> TarnCLIConfig::load() {
  const std::string path = config_path();
  // Whatever keeps the file's metadata from us counts as no configuration.
  if (struct stat st; ::stat(path.c_str(), &st) != 0) return fail(missing_config_error());
  // An exception thrown while reading becomes an error carrying its what() text. Every failure
  // from load_from, reading or parsing alike, is wrapped as a config parsing error.
  Result<TarnCLIConfig> config;
  try {
    config = load_from(path);
  } catch (const std::exception& e) {
    config = fail(e.what());
  }
  if (!config) return fail(config_parsing_error(std::move(config.error())));
  return config;
}

Result<> TarnCLIConfig::save() const {
  const std::string path = config_path();
  struct stat st;
  // Checked before the folder and file are written, so the log line says created only when no file
  // was there beforehand.
  const bool existed = ::stat(path.c_str(), &st) == 0;
  // Missing parent folders are created first; a failure there, in rendering or in writing ends the
  // save before anything is logged.
  if (const auto parent = std::filesystem::path(path).parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(io_error(ec.value()));
  }
  auto text = to_yaml(*this);
  if (!text) return fail(std::move(text.error()));
  if (auto written = write_file_atomically(path, *text); !written) return written;
  log::info(kLogTarget, "Configuration file {} at: {}", existed ? "updated" : "created",
            utf8::lossy(path));
  return {};
}

std::string TarnCLIConfig::display() const {
  // Shows every value unchanged; the overload taking shown lets a caller transform each value
  // before it is placed.
  return display([](std::string_view value) { return std::string(value); });
}

std::string TarnCLIConfig::display(
    const std::function<std::string(std::string_view)>& shown) const {
  // Only the organization's name is shown; absent default space, deployment and cluster show as
  // None.
  return fmt::format(
      "Service Configuration:\n"
      "  Frontend URL: {}\n"
      "  Controlplane URL: {}\n"
      "\n"
      "Default Organization: {}\n"
      "Default Space: {}\n"
      "Default Deployment: {}\n"
      "Default Cluster: {}\n",
      shown(service.frontend_url), shown(service.controlplane_url),
      shown(default_organization.name), display_or_none(default_space, shown),
      display_or_none(default_deployment, shown), display_or_none(default_cluster, shown));
}

}  // namespace tarn::config

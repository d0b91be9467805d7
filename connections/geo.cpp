/*
 * Finds, opens and searches the country and network owner databases through libmaxminddb. Opening
 * accepts a file only when its metadata names the expected kind, and a database that can't be used
 * is a null pointer, which the lookups treat like an address that wasn't found. Both lookups first
 * find the record of an address and then read single values from it by their path of keys,
 * checking the stored type before they use a value.
 */
#include "connections/geo.h"

#include <maxminddb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <system_error>

#include "connections/per_app_net.h"
#include "core/unicode.h"

namespace talvick::connections {

namespace fs = std::filesystem;

// Defined here so that the header needs no libmaxminddb types. Records found keep a pointer to
// `db`, so it must stay at one address; moving the owning pointers doesn't move it.
struct GeoDatabase::Handle {
  MMDB_s db{};
};

GeoDatabase::GeoDatabase(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

GeoDatabase::~GeoDatabase() {
  if (handle_) MMDB_close(&handle_->db);
}

namespace {

// Doesn't follow symbolic links, so a link to a database doesn't count; a missing path or an error
// gives false as well.
bool is_regular_file_itself(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// The record of `address`; false when it isn't in the database or the search failed. An IPv4
// address is searched in an IPv6 database through its IPv4 subtree (the library's doing).
bool find_entry(const GeoDatabase* db, const platform::IpAddress& address, MMDB_entry_s& entry) {
  if (!db) return false;
  // An IPv4-mapped address is the IPv4 address.
  sockaddr_storage storage;
  platform::to_sockaddr(canonical(address), storage);
  int error = MMDB_SUCCESS;
  MMDB_lookup_result_s found =
      MMDB_lookup_sockaddr(&db->handle().db, reinterpret_cast<const sockaddr*>(&storage), &error);
  if (error != MMDB_SUCCESS || !found.found_entry) return false;
  entry = found.entry;
  return true;
}

// The library reads its path arguments until a null pointer, so the one added here must stay last,
// and typed as a pointer because the arguments are variadic.
template <class... Path>
std::optional<MMDB_entry_data_s> value_at(MMDB_entry_s& entry, Path... path) {
  MMDB_entry_data_s data{};
  if (MMDB_get_value(&entry, &data, path..., static_cast<const char*>(nullptr)) != MMDB_SUCCESS ||
      !data.has_data)
    return std::nullopt;
  return data;
}

template <class... Path>
std::optional<std::string> text_at(MMDB_entry_s& entry, Path... path) {
  auto data = value_at(entry, path...);
  if (!data || data->type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
  // The library's text points into the mapped file and isn't null-terminated, so the length has to
  // come from `data_size`.
  return std::string(data->utf8_string, data->data_size);
}

}  // namespace

std::optional<fs::path> find_geo_folder(const std::optional<fs::path>& resource_folder) {
  if (!resource_folder) return std::nullopt;
  const fs::path folder = *resource_folder / kGeoFolderName;
  if (is_regular_file_itself(folder / kCountryDatabaseFile) ||
      is_regular_file_itself(folder / kOwnerDatabaseFile))
    return folder;
  return std::nullopt;
}

std::unique_ptr<GeoDatabase> open_geo_database(const fs::path& path, std::string_view label) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return nullptr;
  auto handle = std::make_unique<GeoDatabase::Handle>();
  if (MMDB_open(path.c_str(), MMDB_MODE_MMAP, &handle->db) != MMDB_SUCCESS) return nullptr;
  // The wrapper is made only after a successful open, because its destructor closes the database.
  // From here on an early return, as for a wrong kind, closes it too.
  auto db = std::make_unique<GeoDatabase>(std::move(handle));
  const char* type = db->handle().db.metadata.database_type;
  if (!type || std::string_view(type).find(label) == std::string_view::npos) {
    std::fprintf(stderr, "geoip: %s isn't a %.*s database\n", path.c_str(), static_cast<int>(label.size()),
                 label.data());
    return nullptr;
  }
  return db;
}

GeoReaders open_geo_databases(const std::optional<fs::path>& folder) {
  GeoReaders out;
  if (!folder) return out;
  out.country = open_geo_database(*folder / kCountryDatabaseFile, kCountryLabel);
  out.owner = open_geo_database(*folder / kOwnerDatabaseFile, kOwnerLabel);
  return out;
}

CountryResult lookup_country(const GeoReaders& geo, const platform::IpAddress& address) {
  CountryResult out;
  MMDB_entry_s entry{};
  if (!find_entry(geo.country.get(), address, entry)) return out;
  auto country = value_at(entry, "country");
  if (!country || country->type != MMDB_DATA_TYPE_MAP) return out;
  if (auto code = text_at(entry, "country", "iso_code"); code && code->size() == 2) out.code = std::move(code);
  out.name = text_at(entry, "country", "names", "en");
  return out;
}

OwnerResult lookup_network_owner(const GeoReaders& geo, const platform::IpAddress& address) {
  OwnerResult out;
  MMDB_entry_s entry{};
  if (!find_entry(geo.owner.get(), address, entry)) return out;
  // The number is accepted in each of three widths; a 64-bit one only when it fits into 32 bits,
  // otherwise the number stays absent instead of being cut.
  if (auto asn = value_at(entry, "autonomous_system_number")) {
    switch (asn->type) {
      case MMDB_DATA_TYPE_UINT16: out.asn = asn->uint16; break;
      case MMDB_DATA_TYPE_UINT32: out.asn = asn->uint32; break;
      case MMDB_DATA_TYPE_UINT64:
        if (asn->uint64 <= UINT32_MAX) out.asn = static_cast<std::uint32_t>(asn->uint64);
        break;
      default: break;
    }
  }
  if (auto org = text_at(entry, "autonomous_system_organization")) {
    std::string_view trimmed = core::trim_white_space(*org);
    if (!trimmed.empty()) out.org = std::string(trimmed);
  }
  return out;
}

}  // namespace talvick::connections

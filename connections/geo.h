// The two optional geo databases among the program's resource files ("geoip" folder, MaxMind DB
// format): the country of an internet address and the network (autonomous system) that owns it.
// Each file is memory-mapped once and only read afterwards, so any thread may look up without a
// lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sockets.h"

namespace talvick::connections {

inline constexpr std::string_view kGeoFolderName = "geoip";
inline constexpr std::string_view kCountryDatabaseFile = "dbip-country-lite.mmdb";
inline constexpr std::string_view kOwnerDatabaseFile = "dbip-asn-lite.mmdb";
inline constexpr std::string_view kCountryLabel = "Country";
inline constexpr std::string_view kOwnerLabel = "ASN";

// One opened database: a read-only map of the whole file with its metadata.
class GeoDatabase {
 public:
  ~GeoDatabase();
  GeoDatabase(const GeoDatabase&) = delete;
  GeoDatabase& operator=(const GeoDatabase&) = delete;

  struct Handle;
  explicit GeoDatabase(std::unique_ptr<Handle> handle);
  [[nodiscard]] Handle& handle() const { return *handle_; }

 private:
  std::unique_ptr<Handle> handle_;
};

// Country first, then network owner; each absent when its file is missing, damaged or of
// another kind.
struct GeoReaders {
  std::unique_ptr<GeoDatabase> country;
  std::unique_ptr<GeoDatabase> owner;
  [[nodiscard]] bool any() const { return country || owner; }
};

struct CountryResult {
  std::optional<std::string> code;  // "iso_code", only when exactly 2 bytes
  std::optional<std::string> name;  // "names" → "en"
};

struct OwnerResult {
  std::optional<std::uint32_t> asn;
  std::optional<std::string> org;  // trimmed of white space; never empty
};

// "<resource folder>/geoip" when one of the two files is a regular file there; else none.
// Opens nothing.
[[nodiscard]] std::optional<std::filesystem::path> find_geo_folder(
    const std::optional<std::filesystem::path>& resource_folder);

// The database at `path` when it is a regular file holding a MaxMind DB whose type contains
// `label`. A database of another kind writes "geoip: {path} isn't a {label} database" to
// standard error; every other failure is silent.
[[nodiscard]] std::unique_ptr<GeoDatabase> open_geo_database(const std::filesystem::path& path,
                                                             std::string_view label);

// Both databases of the folder; none without a folder.
[[nodiscard]] GeoReaders open_geo_databases(const std::optional<std::filesystem::path>& folder);

// Missing results when the database is absent, the address isn't in it or its record can't
// be read.
[[nodiscard]] CountryResult lookup_country(const GeoReaders& geo, const platform::IpAddress& address);
[[nodiscard]] OwnerResult lookup_network_owner(const GeoReaders& geo,
                                               const platform::IpAddress& address);

}  // namespace talvick::connections

/*
 * Builds the application's configuration from a bundle. `load` checks that the resource folder
 * exists, keeps the appconfig JSON as raw text without parsing it, and decodes the variant
 * property list into the launch colour, stopping at the first failure with a message naming the
 * file. `shared` builds one instance on first call and passes each failure, from loading or from
 * the kit's check of the text, to `log::startFailure`.
 */
#include "app/Configuration.h"

#include <fstream>
#include <sstream>

#include "KestromKit/kit/KestromKit.h"
#include "platform/log/Fatal.h"

namespace kestrom::app {

const Configuration& Configuration::shared() {
  static const Configuration instance = [] {
    auto loaded = load(bundle::Bundle::main());
    // Only a loaded configuration reaches the kit's check; otherwise the problem is the load error
    // itself.
    auto problem = loaded ? KestromKit::configurationError(loaded->applicationConfigurationString) : loaded.error();
    if (problem) log::startFailure("kestrom", "Unable to load the application configuration. (" + *problem + ")");
    return std::move(*loaded);
  }();
  return instance;
}

Expected<Configuration, std::string> Configuration::load(const bundle::Bundle& bundle) {
  Configuration configuration;
  configuration.minimumContentSize = kMinimumContentSize;

  if (!std::filesystem::is_directory(bundle.resourceURL()))
    return makeUnexpected("no bundle folder at " + bundle.resourceURL().string());
  auto appConfigPath = bundle.url("variant/content/appconfig/appconfig", "json");
  if (!appConfigPath) return makeUnexpected(std::string("no variant/content/appconfig/appconfig.json in the bundle"));
  std::ifstream in(*appConfigPath, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A file that failed to open leaves `in` failed, so the check can come after the copy.
  if (!in || in.bad()) return makeUnexpected("cannot read " + appConfigPath->string());
  configuration.applicationConfigurationString = text.str();

  auto variantPath = bundle.url("variant", "plist");
  if (!variantPath) return makeUnexpected(std::string("no variant.plist in the bundle"));
  auto plist = bundle::readPropertyList(*variantPath);
  if (!plist) return makeUnexpected(variantPath->string() + ": " + plist.error());
  auto variant = decode<Variant>(*plist);
  // The decoder's error description follows the plist path, as the other errors here do.
  if (!variant) return makeUnexpected(variantPath->string() + ": " + variant.error().description());
  configuration.variant = *variant;
  return configuration;
}

}  // namespace kestrom::app

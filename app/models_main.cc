// clipwright-speech-models: the models behind the tool's locales, for a host
// to offer its user. Lists them, installs them ahead of a run and removes
// them, writing JSON lines on standard output as the tool does and ending
// as it does: status 0, or one error event and status 1.
//
//   clipwright-speech-models list
//   clipwright-speech-models install <locale or Whisper model> …
//   clipwright-speech-models remove <locale or Whisper model> …
//
// A Whisper model is named as the catalog names it ("whisper-tiny"). One
// found in the hub client's cache or the chosen folder counts as installed
// there once its files are checked; removing one removes only the store's
// copy and never touches the cache or a user's folder. A model an earlier
// version left in the store (PocketSphinx's, named by its locale) is listed
// as such, and removed by its locale.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>
#include <vector>

#include "app/process_start.h"
#include "assets/install_assets.h"
#include "driver/run_sequence.h"
#include "output/event.h"
#include "platform/base/file_status.h"
#include "platform/base/scope_exit.h"
#include "platform/linux/assets/files.h"
#include "platform/linux/assets/hub.h"
#include "platform/linux/assets/inventory.h"
#include "platform/linux/assets/model_check.h"
#include "platform/linux/assets/model_listing.h"
#include "platform/linux/assets/store.h"
#include "platform/linux/error_codes.h"

namespace clipwright::app {

namespace {

namespace lp = linux_platform;

constexpr const char* kUsage =
    "usage: clipwright-speech-models list | install <locale> \xE2\x80\xA6 | remove <locale> "
    "\xE2\x80\xA6";

// The inventory's settings as a run of the tool takes them.
lp::InventoryOptions optionsFromEnvironment(const lp::ModelLocations& locations) {
  return lp::InventoryOptions{
      locations, {}, lp::modelChoiceFromEnvironment(), lp::hubCacheFromEnvironment()};
}

// "whisper-tiny" and the like: the catalog's names of Whisper models, which
// are no locales.
bool isWhisperName(const std::string& argument) { return argument.rfind("whisper-", 0) == 0; }

Error usageError(const std::string& message) {
  return Error(kModelsDomain, models::kUsage, message);
}

std::string lowercase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

// An identifier as the tool reads them ("de", "de_DE.UTF-8") as a BCP 47
// tag ("de-DE"); none for what is no locale.
std::optional<std::string> localeTag(const std::string& identifier) {
  std::string tag = identifier.substr(0, identifier.find_first_of(".@"));
  std::replace(tag.begin(), tag.end(), '_', '-');
  if (!lp::isValidTag(tag)) return std::nullopt;
  return tag;
}

bool isLocaleIdentifier(const std::string& identifier) { return localeTag(identifier).has_value(); }

bool sameTag(const std::string& a, const std::string& b) { return lowercase(a) == lowercase(b); }

// The model an earlier version left for `identifier` among `tags` (theirs):
// the one of its tag, whatever the case, or for a bare language ("fr") the
// one of that language when there is only one.
std::optional<std::string> earlierModelFor(const std::string& identifier,
                                           const std::vector<std::string>& tags) {
  const std::optional<std::string> wanted = localeTag(identifier);
  if (!wanted) return std::nullopt;
  for (const std::string& tag : tags)
    if (sameTag(tag, *wanted)) return tag;
  if (wanted->find('-') != std::string::npos) return std::nullopt;
  std::vector<std::string> ofLanguage;
  for (const std::string& tag : tags)
    if (sameTag(tag.substr(0, tag.find('-')), *wanted)) ofLanguage.push_back(tag);
  if (ofLanguage.size() > 1) {
    std::string names;
    for (const std::string& tag : ofLanguage) names += (names.empty() ? "" : ", ") + tag;
    throw Error(kModelsDomain, models::kNotInstalled,
                "cannot remove \"" + identifier +
                    "\": an earlier version left a model for each of " + names + "; name one");
  }
  if (ofLanguage.empty()) return std::nullopt;
  return ofLanguage.front();
}

// A missing store is an empty one; a store path that holds anything but a
// directory, or that cannot become one, is refused before anything is read.
void checkStore(const std::string& store) {
  std::string path = store;
  base::FileKind kind = base::fileKind(path);
  for (std::size_t slash; kind == base::FileKind::missing &&
                          (slash = path.rfind('/')) != std::string::npos && slash > 0;) {
    path.resize(slash);
    kind = base::fileKind(path);
  }
  if (kind == base::FileKind::missing || kind == base::FileKind::directory) return;
  const std::string problem = "the model store \"" + store + "\"";
  throw Error(kModelsDomain, models::kStoreNotADirectory,
              path == store ? problem + " is not a directory"
                            : problem + " cannot be made: \"" + path + "\" is not a directory");
}

const char* whisperSourceName(const std::optional<lp::WhisperLocation>& location) {
  if (!location) return "catalog";
  switch (*location) {
    case lp::WhisperLocation::store:
      return "installed";
    case lp::WhisperLocation::hubCache:
      return "hubCache";
    case lp::WhisperLocation::folder:
      break;
  }
  return "folder";
}

// On a terminal, a table a person reads; else the JSON lines a host reads.
void list(Platform& platform, const lp::ModelLocations& locations) {
  const lp::ModelListing listing = lp::listModels(optionsFromEnvironment(locations));
  if (::isatty(1)) {
    platform.writeStandardOutput(lp::listingTable(listing));
    return;
  }
  for (const lp::CatalogError& broken : listing.brokenCatalogs) {
    Event event{{"brokenCatalog", broken.file()}};
    if (broken.line() > 0) {
      event.emplace_back("line", std::int64_t(broken.line()));
      event.emplace_back("column", std::int64_t(broken.column()));
    }
    event.emplace_back("message", broken.localizedDescription());
    say(platform, event);
  }
  for (const lp::ListedWhisperModel& model : listing.whisper) {
    Event event{{"model", model.name}, {"source", whisperSourceName(model.location)}};
    if (model.location) {
      event.emplace_back("path", model.path);
      event.emplace_back("bytes", std::int64_t(model.bytes));
    } else {
      event.emplace_back("download", std::int64_t(model.bytes));
    }
    if (model.chosen) event.emplace_back("chosen", true);
    say(platform, event);
  }
  for (const lp::EarlierModel& model : listing.earlier) {
    Event event{{"locale", model.tag}, {"source", "earlierVersion"}, {"path", model.path}};
    if (model.bytes) event.emplace_back("bytes", std::int64_t(*model.bytes));
    say(platform, event);
  }
}

// The inventory whose install of a Whisper model runs now, if one does: a
// signal stops it (and waits for its working directory to go) as the
// platform stops its own installs.
lp::ModelInventory* runningWhisperInventory = nullptr;

// Installs the Whisper models named (those not found anywhere, each into
// the store with the tool's progress events), then checks every one's files
// as a first use does.
Async<void> installWhisper(Platform& platform, const lp::ModelLocations& locations,
                           const std::vector<std::string>& names) {
  const lp::Catalog catalog = lp::loadReadableCatalogs(locations.catalogDirs).catalog;
  for (const std::string& name : names) {
    lp::InventoryOptions options = optionsFromEnvironment(locations);
    options.choice = lp::ModelChoice{name};
    const std::unique_ptr<lp::ModelInventory> inventory = lp::makeModelInventory(options);
    runningWhisperInventory = inventory.get();
    const base::ScopeExit forget([] { runningWhisperInventory = nullptr; });
    co_await installAssets(platform, inventory->requestFor({"en"}));
    const lp::CatalogEntry* entry = catalog.findWhisper(name);
    const std::optional<lp::FoundWhisperModel> found =
        entry ? lp::findWhisperModel(options, *entry) : std::nullopt;
    if (!found)
      throw Error(
          kModelsDomain, models::kNoModel,
          "cannot install the " + name + " model: it is not in the store after its install");
    const lp::InstalledModel model = found->model;
    std::optional<Error> damage;
    co_await runOnThread(platform.mainExecutor(),
                         [&model, &damage] { damage = lp::verifyModelFiles(model); });
    if (damage) throw *damage;
  }
}

void appendOnce(std::vector<std::string>& tags, const std::string& tag) {
  if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
}

// The tool's own resolution, request and installer: the same assets events,
// locks and errors. An identifier that names no model is an error here
// rather than dropped, since it was asked for by name.
Async<void> install(Platform& platform, const lp::ModelLocations& locations,
                    const std::vector<std::string>& arguments) {
  std::vector<Locale> locales;
  std::vector<std::string> tags, whisperNames, identifiers;
  for (const std::string& argument : arguments) {
    if (isWhisperName(argument))
      appendOnce(whisperNames, argument);
    else
      identifiers.push_back(argument);
  }
  // Every name is checked before anything is installed.
  if (!whisperNames.empty()) {
    const lp::Catalog catalog = lp::loadReadableCatalogs(locations.catalogDirs).catalog;
    for (const std::string& name : whisperNames)
      if (!catalog.findWhisper(name))
        throw Error(kModelsDomain, models::kNoModel,
                    "cannot install \"" + name + "\": no catalog offers a model by that name");
  }
  for (const std::string& identifier : identifiers) {
    const std::optional<Locale> supported = co_await platform.supportedLocale(Locale{identifier});
    if (!supported) {
      // A catalog that could not be read may have listed it.
      if (std::optional<Error> failure = platform.localeSupportFailure()) throw *failure;
      throw Error(kModelsDomain, models::kNoModel,
                  "cannot install \"" + identifier + "\": no catalog offers a model for it");
    }
    if (std::find(tags.begin(), tags.end(), supported->identifier) != tags.end()) continue;
    tags.push_back(supported->identifier);
    locales.push_back(*supported);
  }
  if (!locales.empty()) {
    std::shared_ptr<AssetInstallationRequest> request;
    {
      std::vector<std::shared_ptr<SpeechTranscriber>> modules;
      for (const Locale& locale : locales) modules.push_back(driver::transcriber(platform, locale));
      request = co_await platform.assetInstallationRequest(modules);
    }
    co_await installAssets(platform, std::move(request));
  }
  co_await installWhisper(platform, locations, whisperNames);
  for (const std::string& name : whisperNames) tags.push_back(name);
  say(platform, {{"installed", tags}});
}

// Every identifier is checked before any model goes, so that a typo in the
// list removes nothing. A locale names a model an earlier version left in
// the store; nothing else of the store or the user's is touched.
Async<void> remove(Platform& platform, const lp::ModelLocations& locations,
                   const std::vector<std::string>& identifiers) {
  const std::string& store = locations.storeDir;
  std::vector<std::string> earlierTags;
  for (const lp::EarlierModel& model : lp::earlierVersionModels(store))
    earlierTags.push_back(model.tag);
  std::vector<std::string> tags;
  for (const std::string& identifier : identifiers) {
    if (isWhisperName(identifier)) {
      if (!lp::storedWhisperModel(store, identifier)) {
        const lp::Catalog catalog = lp::loadReadableCatalogs(locations.catalogDirs).catalog;
        const lp::CatalogEntry* entry = catalog.findWhisper(identifier);
        const std::optional<lp::FoundWhisperModel> found =
            entry ? lp::findWhisperModel(optionsFromEnvironment(locations), *entry) : std::nullopt;
        if (found && found->location == lp::WhisperLocation::hubCache)
          throw Error(kModelsDomain, models::kSystemModel,
                      "cannot remove the " + identifier +
                          " model: it lies in the Hugging Face "
                          "cache (\"" +
                          found->model.modelDir + "\"), which this tool never changes");
        throw Error(kModelsDomain, models::kNotInstalled,
                    "cannot remove the " + identifier + " model: it is not installed");
      }
      appendOnce(tags, identifier);
      continue;
    }
    // A locale names only a model an earlier version left: a Whisper model
    // serves every locale and is removed by its name.
    const std::optional<std::string> earlier = earlierModelFor(identifier, earlierTags);
    if (!earlier)
      throw Error(kModelsDomain, models::kNotInstalled,
                  "cannot remove \"" + identifier + "\": no model for it is installed");
    appendOnce(tags, *earlier);
  }
  // Off the main thread: waiting for an install's lock must not keep the
  // process from ending on a signal.
  co_await runOnThread(platform.mainExecutor(), [store, tags] {
    for (const std::string& tag : tags) {
      const int error = lp::removeStoredModel(store, tag);
      if (error == 0) ::unlink(lp::stampFileFor(store, store + "/" + tag).c_str());
      if (error == ENOENT)
        throw Error(kModelsDomain, models::kNotInstalled,
                    "cannot remove the " + tag + " model: it is not installed");
      if (error != 0)
        throw Error(kModelsDomain, models::kRemoveFailed,
                    "cannot remove the " + tag + " model: " + lp::files::systemMessage(error));
    }
  });
  say(platform, {{"removed", tags}});
}

Async<void> runSubcommand(Platform& platform, const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) throw usageError(kUsage);
  const std::string& subcommand = arguments[1];
  const std::vector<std::string> identifiers(arguments.begin() + 2, arguments.end());
  const bool takesLocales = subcommand == "install" || subcommand == "remove";
  if (!takesLocales && subcommand != "list")
    throw usageError("unknown subcommand \"" + subcommand + "\"; " + kUsage);
  if (takesLocales && identifiers.empty())
    throw usageError("usage: clipwright-speech-models " + subcommand + " <locale> \xE2\x80\xA6");
  if (!takesLocales && !identifiers.empty())
    throw usageError("usage: clipwright-speech-models list");
  for (const std::string& identifier : identifiers)
    if (!isWhisperName(identifier) && !isLocaleIdentifier(identifier))
      throw Error(kModelsDomain, models::kNotALocale,
                  "cannot " + subcommand + " \"" + identifier + "\": it is not a locale");

  const lp::ModelLocations locations = lp::locationsFromEnvironment();
  checkStore(locations.storeDir);
  if (subcommand == "list")
    list(platform, locations);
  else if (subcommand == "install")
    co_await install(platform, locations, identifiers);
  else
    co_await remove(platform, locations, identifiers);
}

// Never returns: status 0 after the last line, or the error event of
// whatever failed and status 1, an interruption included.
Async<void> runCommand(Platform& platform, std::vector<std::string> arguments) {
  platform.onInterruption([&platform](const std::string& name) {
    if (runningWhisperInventory) runningWhisperInventory->abortInstallations();
    driver::endOnInterruption(platform, name);
  });
  std::exception_ptr failure;
  try {
    co_await runSubcommand(platform, arguments);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) driver::endWithError(platform, failure);
  platform.exitProcess(0);
}

}  // namespace

}  // namespace clipwright::app

int main(int argc, char** argv) {
  using namespace clipwright;
  app::runProgram(argc, argv, [](app::Runtime& runtime, int c, char** v) {
    Platform& platform = *runtime.platform;
    startTask(platform.mainExecutor(),
              app::runCommand(platform, std::vector<std::string>(v, v + c)));
    try {
      runtime.loop->run();
    } catch (const std::exception&) {
      driver::endWithError(platform, std::current_exception());
    }
    platform.exitProcess(1);  // the command ends the process itself
  });
}

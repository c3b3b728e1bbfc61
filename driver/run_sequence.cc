#include "driver/run_sequence.h"

#include "assets/install_assets.h"
#include "driver/run_passes.h"
#include "output/event.h"

namespace clipwright::driver {

std::shared_ptr<SpeechTranscriber> transcriber(Platform& platform, const Locale& locale) {
  return platform.makeTranscriber(
      locale, TranscriberOptions{{},
                                 {},
                                 {ResultAttributeOption::audioTimeRange,
                                  ResultAttributeOption::transcriptionConfidence}});
}

namespace {

Async<void> runSteps(Platform& platform, const std::vector<std::string>& arguments, double floor) {
  if (arguments.size() < 3) throw Error(kToolDomain, kUsageErrorCode, kUsageMessage);
  FileURL audioURL = FileURL::fileURLWithPath(arguments[1]);

  // One query at a time, in argument order; duplicates kept.
  std::vector<Locale> supportedLocales;
  for (size_t i = 2; i < arguments.size(); ++i) {
    std::optional<Locale> supported = co_await platform.supportedLocale(Locale{arguments[i]});
    if (supported) supportedLocales.push_back(std::move(*supported));
  }
  if (supportedLocales.empty()) {
    // A locale list that could not be read may be why: say so instead.
    if (std::optional<Error> failure = platform.localeSupportFailure()) throw *failure;
    throw Error(kToolDomain, kNoSupportedLocaleCode, kNoSupportedLocaleMessage);
  }

  std::shared_ptr<AssetInstallationRequest> request;
  {
    std::vector<std::shared_ptr<SpeechTranscriber>> assetModules;
    for (const Locale& locale : supportedLocales)
      assetModules.push_back(transcriber(platform, locale));
    request = co_await platform.assetInstallationRequest(assetModules);
  }  // assetModules released here, also when the request failed

  co_await installAssets(platform, std::move(request));
  co_await runPasses(platform, std::move(audioURL), std::move(supportedLocales), floor);
}

}  // namespace

Async<void> runSequence(Platform& platform, std::vector<std::string> arguments) {
  const double floor = 0.3;
  std::string failure;
  try {
    co_await runSteps(platform, arguments, floor);
    co_return;  // runPasses ended the process
  } catch (const Error& error) {
    failure = error.localizedDescription();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  say(platform, {{"error", failure}});
  platform.exitProcess(1);
}

}  // namespace clipwright::driver

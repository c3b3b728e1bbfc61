#include "driver/run_sequence.h"

#include <new>
#include <string_view>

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

// The run sequence may be waiting for anything when the interruption comes
// (a download, a decode, a line the reader does not take); the platform
// abandons that work and the process ends without resuming it.
void endOnInterruption(Platform& platform, const std::string& name) {
  platform.abandonWork();
  endWithError(platform, std::make_exception_ptr(
                             Error(kToolDomain, kInterruptedCode, "interrupted by " + name)));
}

Async<void> runSequence(Platform& platform, std::vector<std::string> arguments) {
  platform.onInterruption(
      [&platform](const std::string& name) { endOnInterruption(platform, name); });
  const double floor = 0.3;
  std::exception_ptr failure;
  try {
    co_await runSteps(platform, arguments, floor);
    co_return;  // runPasses ended the process
  } catch (...) {
    failure = std::current_exception();
  }
  endWithError(platform, failure);
}

void endWithError(Platform& platform, std::exception_ptr failure) {
  static constexpr std::string_view kOutOfMemoryLine = "{\"error\":\"out of memory\"}\n";
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const Error& error) {
      say(platform, {{"error", error.localizedDescription()}});
    } catch (const std::bad_alloc&) {
      say(platform, {{"error", kOutOfMemoryMessage}});
    } catch (const std::exception& error) {
      say(platform, {{"error", error.what()}});
    } catch (const ProcessExit&) {
      throw;  // a stand-in platform's exit call: the process is over
    } catch (...) {
      say(platform, {{"error", kUnexpectedFailureMessage}});
    }
  } catch (const std::bad_alloc&) {
    // Not even the event could be made.
    platform.writeStandardOutput(kOutOfMemoryLine);
  }
  platform.exitProcess(1);
}

}  // namespace clipwright::driver

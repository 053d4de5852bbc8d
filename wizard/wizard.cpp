/*
 * Runs the console setup dialogue: it prints a banner and the terms, requires the answer accept,
 * reads an enrollment code, runs the core's enroll command with the code in its environment, and
 * after a successful enrollment restarts the service through systemctl. Terminal wraps the
 * Console's two streams and turns each write, flush and read failure into an Error carrying the
 * system's text; wizard_main returns such an error at once, without the closing pause. Each ending
 * the dialogue itself reaches goes through finish, which writes the closing text, runs
 * pause_for_enter and returns the status. Output is flushed before each read and before each child
 * starts, so prompts and the child's output appear in order.
 */
#include "wizard/wizard.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "endpoint/endpoint_error.h"
#include "endpoint/text/utf8.h"
#include "wizard/child_process.h"

#ifndef VL_SYSTEMCTL_PATH
#error "VL_SYSTEMCTL_PATH must be defined by the build"
#endif
#ifndef VL_TERMS_URL
#error "VL_TERMS_URL must be defined by the build"
#endif
#ifndef VL_PRIVACY_URL
#error "VL_PRIVACY_URL must be defined by the build"
#endif

namespace vellmark::wizard {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRule = "============================================================";

constexpr std::string_view kAbout =
    "\n\nVellmark captures screenshots of this device on a schedule set by\n"
    "the parent, runs them through the LLM provider the parent configured,\n"
    "and forwards only the encrypted summary + any policy findings to the\n"
    "parent's dashboard. Screenshots never leave this device.\n";

constexpr std::string_view kEnrollmentFailed =
    "Enrollment failed. You can re-run this wizard (sudo vellmark-wizard)\n"
    "once you have a fresh enrollment code\n"
    "from the parent PWA.\n";

// Shown whenever start_service returns false, whether systemctl exited nonzero or could not be run
// at all.
constexpr std::string_view kServiceNotStarted =
    "Enrollment complete, but the service could not be started\n"
    "automatically (possibly missing root rights). It will start on\n"
    "the next reboot, or you can start it now manually \u2014 open a\n"
    "root shell and run:\n"
    "    systemctl start vellmark-core\n";

constexpr std::string_view kServiceRunning =
    "Service running. Vellmark is now capturing screenshots on the\n"
    "schedule the parent configured.\n";

// Turns an errno value into the system's message as the endpoint code formats it, e.g. 2 becomes
// "No such file or directory (os error 2)".
Error system_error(int code) { return Error(endpoint::IoError::from_errno(code).display()); }

// The console as the dialogue uses it: every failure is the system's text.
class Terminal {
 public:
  explicit Terminal(const Console& console) : console_(console) {}

  Result<void> write(std::string_view text) const {
    // A short write counts as a failure; errno then holds the reason the stream left.
    if (std::fwrite(text.data(), 1, text.size(), console_.out) != text.size()) {
      return std::unexpected(system_error(errno));
    }
    return {};
  }

  Result<void> flush() const {
    if (std::fflush(console_.out) != 0) return std::unexpected(system_error(errno));
    return {};
  }

  // One line with its line end; empty at the end of input.
  Result<std::string> read_line() const {
    char* buffer = nullptr;
    std::size_t capacity = 0;
    // errno is cleared first because getline returns -1 at plain end of input as well, and its
    // value is saved right after the call, before free can touch it.
    errno = 0;
    const ssize_t length = ::getline(&buffer, &capacity, console_.in);
    const int error = errno;
    // On -1 the line is empty, so end of input reads as an empty answer; a last line without a
    // line end is returned as it is.
    std::string line = length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
    std::free(buffer);
    // ferror tells a read error apart from plain end of input; only a read error fails.
    if (length < 0 && std::ferror(console_.in)) return std::unexpected(system_error(error));
    // The check covers the whole line, so a single bad byte fails the dialogue instead of being
    // passed on as an answer or a code.
    if (!endpoint::text::is_utf8(line)) return std::unexpected(Error("stream did not contain valid UTF-8"));
    return line;
  }

  // Writes `prompt`, flushes and reads the answer without the white space
  // around it.
  Result<std::string> ask(std::string_view prompt) const {
    if (auto written = write(prompt); !written) return std::unexpected(std::move(written.error()));
    // Flushing before the read makes the prompt visible while the wizard waits.
    if (auto flushed = flush(); !flushed) return std::unexpected(std::move(flushed.error()));
    auto line = read_line();
    if (!line) return line;
    // Trimming uses Unicode white space, so tabs and the CR of a CRLF line end go along with
    // spaces.
    return std::string(endpoint::text::trim_unicode_white_space(*line));
  }

 private:
  Console console_;
};

bool is_accept(std::string_view answer) {
  constexpr std::string_view kAccept = "accept";
  // Only an exact six-character match passes, with letters lowered for ASCII A to Z alone:
  // "Accept" and "ACCEPT" pass, while "accept." (seven characters) and "accepted" fail.
  if (answer.size() != kAccept.size()) return false;
  for (std::size_t i = 0; i < answer.size(); ++i) {
    const char c = answer[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kAccept[i]) return false;
  }
  return true;
}

std::string terms_text() {
  std::string text = "By continuing you accept the Vellmark terms and privacy policy:\n    ";
  // The URLs come from the build definitions checked at the top of the file.
  text += VL_TERMS_URL;
  text += "\n    ";
  text += VL_PRIVACY_URL;
  text += kAbout;
  return text;
}

std::string opening_text() {
  std::string text;
  text += kRule;
  text += "\n  Vellmark \u2014 parental screenshot audit\n";
  text += kRule;
  text += "\n\n";
  text += "Welcome. This finishes setting up Vellmark on this PC.\n\n";
  text += "License:\n";
  text += terms_text();
  text += "\n";
  return text;
}

// Runs the enrollment with the code in its environment; its exit status.
Result<int> run_enrollment(const fs::path& core, std::string_view code) {
  const std::vector<std::string> args = {"enroll"};
  // environment_with replaces any code already in the wizard's own environment, so a stale value
  // cannot reach the core.
  const auto environment =
      child_process::environment_with(kEnrollmentCodeVariable, code);
  auto status = child_process::run(core, args, environment);
  // Only a failure to start the child is an error, named with the path tried; a nonzero exit
  // status is returned for the dialogue to report.
  if (!status) return std::unexpected(std::move(status.error()).context("run " + core.string()));
  return status;
}

// Asks the service manager to (re)start the service; whether it did. A
// restart starts a stopped service and replaces a running one, which would
// otherwise go on with the identity this enrollment has just replaced.
bool start_service(const fs::path& systemctl) {
  const std::vector<std::string> args = {"restart", std::string(kServiceUnit)};
  // systemctl gets the environment without the code, so the code goes to the enrollment alone.
  const auto environment = child_process::environment_with(kEnrollmentCodeVariable, std::nullopt);
  const auto status = child_process::run(systemctl, args, environment);
  // A child that could not be run and one that exited nonzero both count as not started.
  return status && *status == 0;
}

// Writes `text`, runs the closing pause and gives `status`.
Result<int> finish(const Terminal& terminal, const Console& console, std::string_view text, int status) {
  if (auto written = terminal.write(text); !written) return std::unexpected(std::move(written.error()));
  // The pause runs whatever it meets; its failures never change the status.
  pause_for_enter(console);
  return status;
}

}  // namespace

fs::path default_systemctl_path() { return VL_SYSTEMCTL_PATH; }

Result<fs::path> core_beside(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  // A bare name such as "vellmark-wizard" has an empty parent path, so there is no folder to look
  // in.
  if (folder.empty()) return std::unexpected(Error("no parent dir of wizard exe"));
  return folder / kCoreProgramName;
}

Result<fs::path> core_beside_this_program() {
  std::error_code error;
  // Reading the /proc/self/exe link gives the running executable's resolved path on Linux, so a
  // link to the wizard still finds the core beside the real file.
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return std::unexpected(Error(endpoint::IoError::from_errno(error.value()).display()).context("resolve wizard exe path"));
  }
  return core_beside(executable);
}

Result<int> wizard_main(const Console& console, const Programs& programs) {
  const Terminal terminal(console);
  if (auto written = terminal.write(opening_text()); !written) return std::unexpected(std::move(written.error()));

  auto answer = terminal.ask("Type 'accept' to continue, anything else to abort: ");
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A refusal ends with kAborted (1) after the pause.
  if (!is_accept(*answer)) return finish(terminal, console, "Setup cancelled.\n", kAborted);

  auto code = terminal.ask(
      "\nOpen Vellmark on your phone or computer, tap 'Add device', and\n"
      "enter the enrollment code below.\n"
      "\nEnrollment code: ");
  if (!code) return std::unexpected(std::move(code.error()));
  // An empty code after trimming, end of input included, also ends with kAborted after the pause.
  if (code->empty()) return finish(terminal, console, "No enrollment code entered. Setup aborted.\n", kAborted);

  // The core is looked up only now, so a refused dialogue never needs it; a lookup failure ends
  // the dialogue without the pause.
  auto core = programs.core();
  if (!core) return std::unexpected(std::move(core.error()));
  if (auto written = terminal.write("\nEnrolling this device...\n"); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The flush puts the wizard's text before anything the child writes to the shared output.
  if (auto flushed = terminal.flush(); !flushed) return std::unexpected(std::move(flushed.error()));
  auto enrolled = run_enrollment(*core, *code);
  if (!enrolled) return std::unexpected(std::move(enrolled.error()));
  if (auto written = terminal.write("\n"); !written) return std::unexpected(std::move(written.error()));
  // A failed enrollment still ends with kFinished (0); the text tells the user to re-run the
  // wizard.
  if (*enrolled != 0) return finish(terminal, console, std::string(kEnrollmentFailed) + "\n", kFinished);

  if (auto written = terminal.write("Enrollment complete. Starting the Vellmark service now...\n\n"); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (auto flushed = terminal.flush(); !flushed) return std::unexpected(std::move(flushed.error()));
  const bool started = start_service(programs.systemctl);
  // Both service outcomes end with status 0; only the text differs.
  return finish(terminal, console, std::string(started ? kServiceRunning : kServiceNotStarted) + "\n", kFinished);
}

void pause_for_enter(const Console& console) {
  const Terminal terminal(console);
  // Whatever fails here, the pause is over: the dialogue has ended.
  (void)terminal.write("\nPress Enter to close this window.\n");
  (void)terminal.flush();
  (void)terminal.read_line();
}

}  // namespace vellmark::wizard

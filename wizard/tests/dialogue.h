#pragma once
// Test support: the wizard's texts as the user sees them, put together into
// the whole output of each way through the dialogue.

#include <string>
#include <string_view>

namespace vellmark::wizard::test_support {

inline const std::string kRule(60, '=');

inline std::string opening() {
  return kRule + "\n  Vellmark \u2014 parental screenshot audit\n" + kRule + "\n\n" +
         "Welcome. This finishes setting up Vellmark on this PC.\n\n" +
         "License:\n" +
         "By continuing you accept the Vellmark terms and privacy policy:\n    " VL_TERMS_URL "\n    " VL_PRIVACY_URL
         "\n\nVellmark captures screenshots of this device on a schedule set by\n"
         "the parent, runs them through the LLM provider the parent configured,\n"
         "and forwards only the encrypted summary + any policy findings to the\n"
         "parent's dashboard. Screenshots never leave this device.\n" +
         "\n";
}

inline constexpr std::string_view kAcceptPrompt = "Type 'accept' to continue, anything else to abort: ";
inline constexpr std::string_view kCodePrompt =
    "\nOpen Vellmark on your phone or computer, tap 'Add device', and\n"
    "enter the enrollment code below.\n"
    "\nEnrollment code: ";
inline constexpr std::string_view kCancelled = "Setup cancelled.\n";
inline constexpr std::string_view kNoCode = "No enrollment code entered. Setup aborted.\n";
inline constexpr std::string_view kEnrolling = "\nEnrolling this device...\n";
inline constexpr std::string_view kPause = "\nPress Enter to close this window.\n";
inline constexpr std::string_view kEnrollmentFailed =
    "Enrollment failed. You can re-run this wizard (sudo vellmark-wizard)\n"
    "once you have a fresh enrollment code\n"
    "from the parent PWA.\n";
inline constexpr std::string_view kStarting = "Enrollment complete. Starting the Vellmark service now...\n";
inline constexpr std::string_view kManualStart =
    "Enrollment complete, but the service could not be started\n"
    "automatically (possibly missing root rights). It will start on\n"
    "the next reboot, or you can start it now manually \u2014 open a\n"
    "root shell and run:\n"
    "    systemctl start vellmark-core\n";
inline constexpr std::string_view kRunning =
    "Service running. Vellmark is now capturing screenshots on the\n"
    "schedule the parent configured.\n";

// Up to the code prompt.
inline std::string up_to_code() { return opening() + std::string(kAcceptPrompt) + std::string(kCodePrompt); }

// The output around what the enrollment itself writes.
inline std::string before_enrollment() { return up_to_code() + std::string(kEnrolling); }
inline std::string after_enrollment_failed() { return "\n" + std::string(kEnrollmentFailed) + "\n" + std::string(kPause); }
inline std::string after_enrollment(std::string_view service_text) {
  return "\n" + std::string(kStarting) + "\n" + std::string(service_text) + "\n" + std::string(kPause);
}

}  // namespace vellmark::wizard::test_support

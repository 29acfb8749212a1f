/*
 * Resolves each port to its real device and words a refusal for the first that carries the
 * kernel's console.
 */
#include "cli/ConsoleRefusal.h"

#include "serial/PortDiagnosis.h"

namespace kestrava::cli {

std::string ConsoleRefusal(const std::vector<std::string>& ports, const ConsoleFiles& files) {
  const std::vector<std::string> consoles = KernelConsoleNames(files);
  for (const std::string& port : ports) {
    const std::string real = RealPortPath(port);
    // /dev/console is refused whatever the list of consoles holds.
    if (real != "/dev/console" && !IsConsolePort(real, consoles)) continue;
    return port + " is the system console" + (real == port ? "" : " (" + real + ")") +
           ": the kernel writes into that line; give --allow-console to use it anyway";
  }
  return "";
}

}  // namespace kestrava::cli

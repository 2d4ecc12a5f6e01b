// The command's one line: "verb: reason", or with --json one object whose
// first fields are verb, exit, changed and reason.
#ifndef FLEET_REPORT_H_
#define FLEET_REPORT_H_

#include <string>
#include <utility>
#include <vector>

enum ExitStatus { EXIT_DONE = 0, EXIT_FAILED = 1, EXIT_REFUSED = 2 };

class Report {
public:
  bool         Json    = false;
  std::string  Verb;
  bool         Changed = false;

  void Add (const std::string &Name, const std::string &Text);
  void AddRaw (const std::string &Name, const std::string &Value);   // a number, true, false or null
  void Forced (const std::string &What);                             // what --force overrode

  // The line for a run that ends with Exit for Reason.
  std::string Line (ExitStatus Exit, const std::string &Reason) const;

private:
  std::vector<std::pair<std::string, std::string>>  mFields;   // values already JSON
  std::string                                       mForced;
};

#endif

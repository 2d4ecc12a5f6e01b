/*
 * Collects the outcome of a run and formats it as one line. Values are turned into JSON when
 * added, so Line only joins them, in the order they came.
 */
#include "Report.h"

#include "Json.h"

void
Report::Add (const std::string &Name, const std::string &Text)
{
  mFields.emplace_back (Name, JsonString (Text));
}

void
Report::AddRaw (const std::string &Name, const std::string &Value)
{
  // Goes into the object unquoted, so Value must already be valid JSON.
  mFields.emplace_back (Name, Value);
}

void
Report::Forced (const std::string &What)
{
  mForced += (mForced.empty () ? "" : "; ") + What;
}

std::string
Report::Line (ExitStatus Exit, const std::string &Reason) const
{
  // Overrides are part of the reason in both formats; JSON also repeats them as a field of their
  // own.
  std::string  Full = Reason + (mForced.empty () ? "" : " (--force: " + mForced + ")");
  std::string  Line;

  if (Json) {
    Line = "{\"verb\":" + JsonString (Verb.empty () ? "none" : Verb) + ",\"exit\":" + std::to_string (Exit) +
           ",\"changed\":" + (Changed ? "true" : "false") + ",\"reason\":" + JsonString (Full);
    for (const auto &Field : mFields) {
      // Names are not escaped here, so they must need no escaping.
      Line += ",\"" + Field.first + "\":" + Field.second;
    }

    if (!mForced.empty ()) {
      Line += ",\"forced\":" + JsonString (mForced);
    }

    Line += "}";
  } else {
    Line = (Verb.empty () ? "update-backup-bios-flag" : Verb) + ": " + Full;
  }

  return Line + "\n";
}

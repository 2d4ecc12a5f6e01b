/*
 * Turns the command line into one verb's run and one line of output. Parse matches the arguments
 * against the option and verb tables and marks the result wrong instead of stopping at the first
 * mistake. RunCommand then answers help, refuses a wrong line with the usage text, or calls the
 * chosen verb, which is given the Report that the line is made from. The two-argument RunCommand
 * holds signals first and prints the line only after the verb has ended.
 */
#include "Command.h"

#include "Contract.h"
#include "Manual.h"
#include "Verbs.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

namespace {

enum : unsigned {
  OPTION_REBOOT      = 1 << 0,
  OPTION_DRY_RUN     = 1 << 1,
  OPTION_FORCE       = 1 << 2,
  OPTION_ESP         = 1 << 3,
  OPTION_IMAGES      = 1 << 4,
  OPTION_KEEP_RESULT = 1 << 5,
  OPTION_JSON        = 1 << 6,
  OPTION_HELP        = 1 << 7,
};

// The options, as getopt_long takes them: each one's value is its bit.
const struct option  mOptions[] = {
  { "json",        no_argument,       nullptr, OPTION_JSON },
  { "reboot",      no_argument,       nullptr, OPTION_REBOOT },
  { "dry-run",     no_argument,       nullptr, OPTION_DRY_RUN },
  { "force",       no_argument,       nullptr, OPTION_FORCE },
  { "keep-result", no_argument,       nullptr, OPTION_KEEP_RESULT },
  { "esp",         required_argument, nullptr, OPTION_ESP },
  { "images",      required_argument, nullptr, OPTION_IMAGES },
  { "help",        no_argument,       nullptr, OPTION_HELP },
  { nullptr,       0,                 nullptr, 0 },
};

// The verbs and the options each takes beside --json and --help (the
// manual's synopsis, which a test holds to this table).
struct Verb {
  const char  *Name;
  unsigned    Takes;
  Outcome     (*Run) (const Options &Given, Report &Out);
};

const Verb  mVerbs[] = {
  { "set",    OPTION_REBOOT | OPTION_DRY_RUN | OPTION_FORCE, SetVerb },
  { "arm",    OPTION_REBOOT | OPTION_ESP | OPTION_IMAGES | OPTION_DRY_RUN | OPTION_FORCE, ArmVerb },
  { "status", 0, StatusVerb },
  { "disarm", OPTION_ESP | OPTION_KEEP_RESULT | OPTION_DRY_RUN, DisarmVerb },
};

constexpr unsigned  ALWAYS = OPTION_JSON | OPTION_HELP;

struct Arguments {
  const Verb  *Chosen = nullptr;
  unsigned    Given   = 0;
  bool        Wrong   = false;
  Options     Values;
};

Arguments
Parse (int Count, char **Values)
{
  Arguments  Parsed;
  int        Option;

  // Whole again for every call (in-process runs); no message of its own:
  // the one line says it. Verbs and options in any order.
  optind = 0;
  opterr = 0;
  while ((Option = getopt_long (Count, Values, "h", mOptions, nullptr)) != -1) {
    // -h arrives as the character 'h', 104 or 0x68, which would read as three option bits at once,
    // so it is swapped for the help bit.
    unsigned  Bit = (Option == 'h') ? unsigned (OPTION_HELP) : unsigned (Option);

    if (Option == '?' || Option == ':') {
      Parsed.Wrong = true;
      continue;
    }

    Parsed.Given |= Bit;
    Parsed.Values.Reboot     |= Bit == OPTION_REBOOT;
    Parsed.Values.DryRun     |= Bit == OPTION_DRY_RUN;
    Parsed.Values.Force      |= Bit == OPTION_FORCE;
    Parsed.Values.KeepResult |= Bit == OPTION_KEEP_RESULT;
    if (Bit == OPTION_ESP) {
      Parsed.Values.Esp = optarg;
    } else if (Bit == OPTION_IMAGES) {
      Parsed.Values.Images = optarg;
    }
  }

  for (int Index = optind; Index < Count; Index++) {
    const Verb  *Found = nullptr;

    for (const Verb &Each : mVerbs) {
      Found = (std::strcmp (Values[Index], Each.Name) == 0) ? &Each : Found;
    }

    // Chosen is tested before it is updated, so a second verb is wrong even if it repeats the
    // first; the first is kept and names the report.
    Parsed.Wrong |= Found == nullptr || Parsed.Chosen != nullptr;
    Parsed.Chosen = (Parsed.Chosen != nullptr) ? Parsed.Chosen : Found;
  }

  // Without a verb the mask is not reached, so the null pointer is not followed. For "status
  // --reboot" the permitted bits are 0x40 and 0x80, Given is 0x01, and the bit left over makes the
  // line wrong.
  Parsed.Wrong |= Parsed.Chosen == nullptr || (Parsed.Given & ~(Parsed.Chosen->Takes | ALWAYS)) != 0;
  Parsed.Values.Invoked = (Count > 0) ? Values[0] : "";
  return Parsed;
}

}  // namespace

int
RunCommand (int Count, char **Values, std::string &Line)
{
  Arguments  Parsed = Parse (Count, Values);
  Report     Out;
  Outcome    End { EXIT_REFUSED, MANUAL_USAGE };

  Out.Json = (Parsed.Given & OPTION_JSON) != 0;
  Out.Verb = (Parsed.Chosen != nullptr) ? Parsed.Chosen->Name : "";
  // Help is answered before Wrong is looked at, so --help works without a verb.
  if ((Parsed.Given & OPTION_HELP) != 0 && !Out.Json) {
    Line = std::string (MANUAL_USAGE) + "\n\n" + MANUAL_TEXT;
    return EXIT_DONE;
  }

  if ((Parsed.Given & OPTION_HELP) != 0) {
    End = Outcome { EXIT_DONE, MANUAL_USAGE };
  } else if (!Parsed.Wrong) {
    // Chosen cannot be null here: Parse marks a line without a verb as wrong.
    End = Parsed.Chosen->Run (Parsed.Values, Out);
  }

  Line = Out.Line (End.Exit, End.Reason);
  return End.Exit;
}

int
RunCommand (int Count, char **Values)
{
  std::string  Line;

  HoldSignals ();
  int  Exit = RunCommand (Count, Values, Line);

  std::fwrite (Line.data (), 1, Line.size (), stdout);
  std::fflush (stdout);
  return Exit;
}

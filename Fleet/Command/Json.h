// The command's one line of JSON: every string valid UTF-8 JSON whatever
// bytes a path or a kernel interface gave it.
#ifndef FLEET_JSON_H_
#define FLEET_JSON_H_

#include <string>

// Quotes, backslashes and control characters escaped; a byte that is not
// part of valid UTF-8 becomes \u00XX (its Latin-1 reading), so that the line
// always parses and says what the byte was.
std::string JsonString (const std::string &Text);

#endif

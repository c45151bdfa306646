// JSON text for the tool's --json output: strings quoted and escaped.
#ifndef RIVLET_JSON_TEXT_H
#define RIVLET_JSON_TEXT_H

#include <string>

// The bytes as a JSON string, quotes included: " and \ escaped, control
// bytes (and DEL) as \n, \t ... or \u00XX, valid UTF-8 kept as it is, and
// each byte that is no part of valid UTF-8 as \ufffd (the replacement
// character), so that the output is always valid UTF-8 and valid JSON.
std::string json_string(const std::string &bytes);

#endif

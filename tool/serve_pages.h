// The pages of rivlet serve, held in the program: the list of movies, the
// player, its script and the style they share.
#ifndef RIVLET_SERVE_PAGES_H
#define RIVLET_SERVE_PAGES_H

#include <string>

// folder: the folder's name, rows: the list's items, both as HTML.
std::string list_page_html(const std::string &folder, const std::string &rows);
// title: the movie's name as HTML; info: its object of /api/movies as JSON.
std::string player_page_html(const std::string &title, const std::string &info);
const char *player_js();
const char *style_css();

#endif

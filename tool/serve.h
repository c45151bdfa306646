// rivlet serve: the movies of a folder over HTTP, with a player page that
// shows their frames in a browser (each frame a JPEG, as it lies in the
// movie). Linux only; elsewhere the command says it is not available.
#ifndef RIVLET_SERVE_H
#define RIVLET_SERVE_H

#include <memory>
#include <string>

#include "option_reader.h"

// rivlet serve [--bind ADDR] [--port N] [--token-file FILE] DIR, as read.
int serve_command(const command_line &args);

struct serve_config {
    std::string dir;
    std::string bind = "127.0.0.1";
    int port = 8080;   // 0: any free port
    std::string token; // required on every request when not empty
};

// The server itself, for the command and the tests.
class movie_server {
  public:
    explicit movie_server(const serve_config &config);
    ~movie_server();
    movie_server(const movie_server &) = delete;
    movie_server &operator=(const movie_server &) = delete;
    // Binds the address: the port bound, or -1 (with *error set).
    int bind(std::string *error);
    // Serves until stop() (from any thread).
    void run();
    void stop();

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

#endif

// A token's published files: <folder>/<name>, the token file (see
// tokend/token_file.h), and the listening socket <folder>/<name>.sock (mode
// 0600, non-blocking) that it names.
#pragma once

#include <string>

namespace Tokend {

class Publication {
 public:
  ~Publication() { Remove(); }
  // Opens the socket, then writes the token file (temp + rename).
  bool Publish(const std::string& folder, const std::string& name, const std::string& reader);
  // Closes the socket and deletes both files.
  void Remove();
  int listenFd() const { return listen_; }
  const std::string& file() const { return file_; }

 private:
  std::string file_, socket_;
  int listen_ = -1;
  bool socketMade_ = false, fileMade_ = false;
};

// Deletes the token files in folder that name reader and whose daemon is
// gone (TokenPublicationLive false), with their sockets: what a daemon of
// that reader left when it was killed. Called by the reader's next daemon
// once it holds the reader's lock. Names starting with "." and the ".sock"
// and ".lock" files are not token files.
void RemoveStalePublications(const std::string& folder, const std::string& reader);

}  // namespace Tokend

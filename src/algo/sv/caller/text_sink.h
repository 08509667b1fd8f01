#pragma once
// The two ends a writer of the caller puts its text into: a buffer (tests,
// small tools) or a file written through checked calls. `Sink` is the
// writer's interface, a class with a virtual put(const std::string&).

#include <cstdio>
#include <string>

// A failed open, write or close throws a ComponentError of kind output
// naming the file ("Failed to open file %s: %s", "Failed to write file
// %s: %s", "Failed to close file %s: %s"), so a full disk never reaches
// the next step as a shorter file.
class CheckedTextFile {
 public:
  explicit CheckedTextFile(const std::string& path);
  // Closes without checking when close() was not called (an error path).
  ~CheckedTextFile();
  CheckedTextFile(const CheckedTextFile&) = delete;
  CheckedTextFile& operator=(const CheckedTextFile&) = delete;
  void write(const std::string& text);
  void close();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  FILE* file_ = nullptr;
};

template <class Sink>
class TextBufferSink : public Sink {
 public:
  void put(const std::string& text) override { text_ += text; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

template <class Sink>
class TextFileSink : public Sink {
 public:
  explicit TextFileSink(const std::string& path) : file_(path) {}
  void put(const std::string& text) override { file_.write(text); }
  void close() { file_.close(); }
  const std::string& path() const { return file_.path(); }

 private:
  CheckedTextFile file_;
};

// The documents the core benchmarks scan, made here from a fixed seed so
// that every run measures the same bytes. Each is cut off at its exact size,
// usually in the middle of a value, as a partial JSON text is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace kerbrin::benchmarks {

// An API response: a page of records with ids, names, numbers, literals,
// tags, nested objects and descriptions holding escapes.
inline std::string api_response(std::size_t size) {
  std::mt19937_64 random(1);
  const std::string_view names[] = {"Ada Lovelace",    "Alan Turing",    "Grace Hopper",
                                    "Edsger Dijkstra", "Barbara Liskov", "Donald Knuth"};
  const std::string_view words[] = {"fast",  "partial", "stream", "token",  "model", "reply",
                                    "chunk", "value",   "array",  "object", "close", "open"};
  std::string out = "{\"object\": \"list\", \"has_more\": true, \"data\": [";
  for (std::size_t id = 0; out.size() < size; ++id) {
    if (id != 0) out += ", ";
    out += "{\"id\": " + std::to_string(100000 + id);
    out += ", \"name\": \"";
    out += names[random() % std::size(names)];
    out +=
        "\", \"score\": " + std::to_string(random() % 10000) + "." + std::to_string(random() % 100);
    out += ", \"active\": ";
    out += random() % 2 ? "true" : "false";
    out += ", \"tags\": [";
    for (std::uint64_t t = 0, n = random() % 4; t < n; ++t) {
      if (t != 0) out += ", ";
      out += '"';
      out += words[random() % std::size(words)];
      out += '"';
    }
    out += "], \"owner\": {\"login\": \"user";
    out += std::to_string(random() % 1000);
    out += "\", \"site_admin\": null}, \"description\": \"";
    for (std::uint64_t w = 0, n = 4 + random() % 12; w < n; ++w) {
      if (w != 0) out += ' ';
      switch (random() % 12) {
        case 0:
          out += "\\\"quoted\\\"";
          break;
        case 1:
          out += "line\\nbreak";
          break;
        case 2:
          out += "C:\\\\path";
          break;
        default:
          out += words[random() % std::size(words)];
          break;
      }
    }
    out += "\"}";
  }
  out.resize(size);
  return out;
}

// One long string, as a model's text reply inside a small envelope, with an
// escape now and then.
inline std::string string_heavy(std::size_t size) {
  std::mt19937_64 random(2);
  std::string out = "{\"choices\": [{\"message\": {\"role\": \"assistant\", \"content\": \"";
  const std::string_view words[] = {"the",     "closing", "string", "of",   "a",
                                    "partial", "text",    "is",     "what", "closes",
                                    "every",   "open",    "array",  "and",  "object"};
  while (out.size() < size) {
    out += words[random() % std::size(words)];
    const std::uint64_t r = random() % 40;
    out += r == 0 ? "\\n" : r == 1 ? "\\\"" : " ";
  }
  out.resize(size);
  return out;
}

// Arrays and objects nested as deep as the size allows, half of them open.
inline std::string deep_nesting(std::size_t size) {
  std::mt19937_64 random(3);
  std::string out;
  std::string closers;
  while (out.size() < size) {
    if (closers.empty() || random() % 3 != 0) {
      const bool array = random() % 2;
      out += array ? "[" : "{\"k\":";
      closers.push_back(array ? ']' : '}');
    } else {
      out.push_back(closers.back());
      closers.pop_back();
      out += ',';
    }
  }
  out.resize(size);
  return out;
}

// Records whose strings are in several scripts: two-, three- and four-byte
// UTF-8 characters.
inline std::string non_ascii(std::size_t size) {
  std::mt19937_64 random(4);
  const std::string_view texts[] = {"Größe und Übermaß",
                                    "Ελληνικά κείμενα",
                                    "Русский текст",
                                    "日本語のテキスト",
                                    "中文文本内容",
                                    "한국어 텍스트",
                                    "עברית",
                                    "العربية",
                                    "😀🎉🚀",
                                    "café crème brûlée"};
  std::string out = "[";
  for (std::size_t i = 0; out.size() < size; ++i) {
    if (i != 0) out += ", ";
    out += "{\"lang\": " + std::to_string(i % 10) + ", \"text\": \"";
    out += texts[random() % std::size(texts)];
    out += " ";
    out += texts[random() % std::size(texts)];
    out += "\"}";
  }
  // Cut on a character boundary: the core is only given UTF-8.
  while ((static_cast<unsigned char>(out[size]) & 0xC0) == 0x80) --size;
  out.resize(size);
  return out;
}

}  // namespace kerbrin::benchmarks

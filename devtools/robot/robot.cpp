// velmor-robot: a stand-in for the robot's firmware on a pseudo-terminal, for tests and for
// trying the program by hand. It answers "VL1" request lines the way the firmware must, and can
// be told to misbehave in each of the ways the program has to survive. `velmor-robot --help`
// prints every option and behaviour; the tables below (kOptions, kOutcomes, kChanges) are both
// that text and what the command line accepts, so the two cannot drift apart.
//
// Output on standard output: "PORT <slave path>" and "PUBLIC <130 hex>", then nothing more.
// Diagnostics go to standard error.

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile sig_atomic_t stopping = 0;

void onSignal(int) { stopping = 1; }

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "velmor-robot: %s\n", text.c_str());
  std::exit(2);
}

std::string hex(const unsigned char* p, size_t n, bool upper = false) {
  static const char lower[] = "0123456789abcdef";
  static const char upperDigits[] = "0123456789ABCDEF";
  const char* d = upper ? upperDigits : lower;
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey newKey() {
  Pkey k(EVP_EC_gen("P-256"));
  if (!k) die("cannot make a P-256 key");
  return k;
}

Pkey loadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) die("cannot open key file " + path + ": " + std::strerror(errno));
  Pkey k(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  if (!k) die("no private key in " + path);
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(k.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &len) != 1 ||
      std::string(group) != "prime256v1")
    die("the key in " + path + " is not a P-256 key");
  return k;
}

void saveKey(const Pkey& k, const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) die("cannot write key file " + path + ": " + std::strerror(errno));
  FILE* f = fdopen(fd, "w");
  if (!f || PEM_write_PrivateKey(f, k.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    die("cannot write " + path);
  std::fclose(f);
}

std::string publicHex(const Pkey& k, bool upper = false) {
  unsigned char buf[65];
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(k.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, sizeof buf,
                                      &len) != 1 ||
      len != 65 || buf[0] != 4)
    die("cannot read the public point");
  return hex(buf, len, upper);
}

// r || s over SHA-256 of `message`, as 128 hex digits.
std::string sign(const Pkey& k, const std::string& message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t derLen = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &derLen,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    die("signing failed");
  std::vector<unsigned char> der(derLen);
  if (EVP_DigestSign(ctx.get(), der.data(), &derLen,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    die("signing failed");
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen));
  if (!sig) die("signing failed");
  unsigned char rs[64];
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32) != 32)
    die("signing failed");
  ECDSA_SIG_free(sig);
  return hex(rs, sizeof rs);
}

enum class Outcome { approve, deny, silent, keyError, signError };

struct Behaviour {
  Outcome outcome = Outcome::approve;
  bool wrongkey = false, badsig = false, extra = false, stale = false, noise = false, split = false,
       crlf = false, upper = false;
  int delayMs = 0;
};

// What the robot answers: one per rule, the last one named wins.
struct OutcomeRow {
  const char* name;
  Outcome outcome;
  const char* help;
};
constexpr OutcomeRow kOutcomes[] = {
    {"approve", Outcome::approve, "sign the request and answer OK (the default)"},
    {"deny", Outcome::deny,
     "answer DENY, as a refusal on the touch screen or the robot's own time-out"},
    {"silent", Outcome::silent, "answer nothing: the program's wait runs out"},
    {"key_error", Outcome::keyError, "answer KEY_ERROR, as a robot holding no signing key"},
    {"sign_error", Outcome::signError, "answer SIGN_ERROR, as a robot whose signing failed"},
};

// Changes to how the answer is written, any number of them.
struct ChangeRow {
  const char* name;
  bool Behaviour::*flag;
  const char* help;
};
constexpr ChangeRow kChanges[] = {
    {"wrongkey", &Behaviour::wrongkey,
     "answer with another key pair (a valid signature, but not the robot's key)"},
    {"badsig", &Behaviour::badsig, "sign the request line with its LF, which must not verify"},
    {"extra", &Behaviour::extra, "an OK answer with a sixth field"},
    {"stale", &Behaviour::stale, "first a signed OK and a DENY for another nonce, then the answer"},
    {"noise", &Behaviour::noise, "log lines and a 3000-byte line before the answer"},
    {"split", &Behaviour::split, "write the answer in 40-byte pieces, 60 ms apart"},
    {"crlf", &Behaviour::crlf, "end the answer with CR LF"},
    {"upper", &Behaviour::upper, "spell the key in upper-case hexadecimal"},
};
constexpr const char* kDelayHelp = "wait MS milliseconds before answering";

// The options; `value` names the option's argument (none for a switch).
struct OptionRow {
  const char* name;
  const char* value;
  const char* help;
};
constexpr OptionRow kOptions[] = {
    {"--key", "FILE", "sign with the P-256 private key in this PEM file (default: a new key)"},
    {"--save-key", "FILE", "write the key in use to this PEM file (mode 0600)"},
    {"--link", "PATH", "make PATH a symbolic link to the pseudo-terminal (removed at exit)"},
    {"--log", "FILE", "append every line received to FILE"},
    {"--interactive", nullptr,
     "ask on the terminal (y/n) before answering each request; status checks with the label \"-\" "
     "are answered at once, as the robot answers them without a touch"},
    {"--rule", "SELECTOR:ACTIONS", "how to answer the requests SELECTOR picks (repeatable)"},
    {"--help", nullptr, "print this text"},
};

// Appends "  LEFT  HELP" with HELP wrapped at 79 columns under its own column.
void helpRow(std::string& text, const std::string& left, const std::string& help) {
  constexpr size_t kColumn = 27, kWidth = 79;
  text += "  " + left;
  size_t at = 2 + left.size();
  if (at + 1 >= kColumn) {
    text += "\n";
    at = 0;
  }
  text.append(kColumn - at, ' ');
  at = kColumn;
  size_t from = 0;
  while (from < help.size()) {
    size_t space = help.find(' ', from);
    std::string word =
        help.substr(from, space == std::string::npos ? std::string::npos : space - from);
    if (at > kColumn && at + 1 + word.size() > kWidth) {
      text += "\n" + std::string(kColumn, ' ');
      at = kColumn;
    } else if (at > kColumn) {
      text += ' ';
      ++at;
    }
    text += word;
    at += word.size();
    if (space == std::string::npos) break;
    from = space + 1;
  }
  text += "\n";
}

void printHelp() {
  std::string text =
      "usage: velmor-robot [--key FILE] [--save-key FILE] [--link PATH] [--log FILE]\n"
      "                    [--interactive] [--rule SELECTOR:ACTIONS]... | --help\n"
      "\nAnswers the robot's line protocol on a new pseudo-terminal, prints\n"
      "\"PORT <path>\" and \"PUBLIC <key>\", then serves until SIGINT or SIGTERM.\n"
      "\noptions:\n";
  auto row = [&text](const std::string& left, const char* help) { helpRow(text, left, help); };
  for (const auto& o : kOptions)
    row(std::string(o.name) + (o.value ? std::string(" ") + o.value : ""), o.help);
  text +=
      "\nSELECTOR: \"*\" (every request), \"op=NAME\" (the requests of that op: status,\n"
      "list, search, read, create, open, folder, app, done, error) or \"n=NUMBER\" (the\n"
      "NUMBER-th request line received, from 1). A rule for the request number wins\n"
      "over one for the op, which wins over \"*\"; among rules of one kind the last one\n"
      "given wins.\n"
      "ACTIONS: a comma-separated list of one outcome and any of the changes.\n"
      "\noutcomes:\n";
  for (const auto& o : kOutcomes) row(o.name, o.help);
  text += "\nchanges:\n";
  for (const auto& c : kChanges) row(c.name, c.help);
  row("delay=MS", kDelayHelp);
  text +=
      "\nexamples:\n"
      "  velmor-robot --rule op=list:deny           refuse every list request\n"
      "  velmor-robot --rule '*:noise,split,crlf'   approve all, in awkward pieces\n"
      "  velmor-robot --rule n=2:silent --rule op=create:delay=5000\n";
  std::fputs(text.c_str(), stdout);
}

Behaviour parseActions(const std::string& spec) {
  Behaviour b;
  size_t start = 0;
  while (start <= spec.size()) {
    size_t comma = spec.find(',', start);
    std::string a =
        spec.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    bool known = false;
    for (const auto& o : kOutcomes)
      if (a == o.name) {
        b.outcome = o.outcome;
        known = true;
      }
    for (const auto& c : kChanges)
      if (a == c.name) {
        b.*(c.flag) = true;
        known = true;
      }
    if (!known && a.rfind("delay=", 0) == 0) {
      char* end = nullptr;
      long ms = std::strtol(a.c_str() + 6, &end, 10);
      if (a.size() == 6 || *end != '\0' || ms < 0 || ms > 600000)
        die("delay=MS takes 0 to 600000 milliseconds, not '" + a + "'");
      b.delayMs = static_cast<int>(ms);
      known = true;
    }
    if (!known) die("unknown action '" + a + "' (velmor-robot --help lists them)");
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return b;
}

struct Rules {
  std::optional<Behaviour> any;
  std::map<std::string, Behaviour> byOp;
  std::map<long, Behaviour> byNumber;

  void add(const std::string& rule) {
    size_t colon = rule.find(':');
    if (colon == std::string::npos) die("a rule is SELECTOR:ACTIONS, not '" + rule + "'");
    std::string sel = rule.substr(0, colon);
    Behaviour b = parseActions(rule.substr(colon + 1));
    if (sel == "*")
      any = b;
    else if (sel.rfind("op=", 0) == 0)
      byOp[sel.substr(3)] = b;
    else if (sel.rfind("n=", 0) == 0) {
      char* end = nullptr;
      long n = std::strtol(sel.c_str() + 2, &end, 10);
      if (sel.size() == 2 || *end != '\0' || n < 1)
        die("n=NUMBER counts request lines from 1, not '" + sel + "'");
      byNumber[n] = b;
    } else
      die("unknown selector '" + sel + "'");
  }

  Behaviour pick(long n, const std::string& op) const {
    if (auto it = byNumber.find(n); it != byNumber.end()) return it->second;
    if (auto it = byOp.find(op); it != byOp.end()) return it->second;
    return any.value_or(Behaviour{});
  }
};

struct Request {
  std::string line;  // as received, without its LF
  std::string nonce, client, op, label;
};

// The firmware splits the first four fields at single spaces; the label is the rest.
std::optional<Request> parseRequest(const std::string& line) {
  Request r{line, {}, {}, {}, {}};
  size_t p[4];
  size_t from = 0;
  for (size_t& i : p) {
    i = line.find(' ', from);
    if (i == std::string::npos) return std::nullopt;
    from = i + 1;
  }
  if (line.compare(0, p[0], "VL1") != 0) return std::nullopt;
  r.nonce = line.substr(p[0] + 1, p[1] - p[0] - 1);
  r.client = line.substr(p[1] + 1, p[2] - p[1] - 1);
  r.op = line.substr(p[2] + 1, p[3] - p[2] - 1);
  r.label = line.substr(p[3] + 1);
  return r;
}

class Robot {
 public:
  Robot(Pkey key, Rules rules, std::string logPath, bool interactive)
      : key_(std::move(key)),
        other_(newKey()),
        rules_(std::move(rules)),
        logPath_(std::move(logPath)),
        interactive_(interactive) {}

  int openPty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
      die("cannot open a pseudo-terminal");
    termios t{};
    if (tcgetattr(master_, &t) == 0) {
      cfmakeraw(&t);
      cfsetspeed(&t, B115200);
      tcsetattr(master_, TCSANOW, &t);
    }
    const char* name = ptsname(master_);
    if (!name) die("no slave name");
    slave_ = name;
    // Make the slave raw before any client opens it, so nothing the client writes is echoed
    // back or turned into signals even if it skips setting the line itself.
    // The emulator keeps that slave open for its whole life, as a plugged-in device stays
    // present: the master then never reports a hang-up between clients, so a client that
    // opens the port is answered at once instead of after the next hang-up poll.
    holder_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (holder_ >= 0) {
      termios st{};
      if (tcgetattr(holder_, &st) == 0) {
        cfmakeraw(&st);
        tcsetattr(holder_, TCSANOW, &st);
      }
    }
    return master_;
  }

  const std::string& slave() const { return slave_; }
  std::string publicKey() const { return publicHex(key_); }

  void run() {
    std::string buf;
    char chunk[4096];
    while (!stopping) {
      pollfd pfd{master_, POLLIN, 0};
      int r = poll(&pfd, 1, 100);
      if (r < 0) {
        if (errno == EINTR) continue;
        die(std::string("poll: ") + std::strerror(errno));
      }
      if (r == 0) continue;
      if (!(pfd.revents & POLLIN)) {
        // No client has the slave open: the master reports a hang-up until one opens it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EIO) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
        die(std::string("read: ") + std::strerror(errno));
      }
      buf.append(chunk, static_cast<size_t>(n));
      size_t lf;
      while ((lf = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, lf);
        buf.erase(0, lf + 1);
        handle(line);
      }
    }
  }

 private:
  void log(const std::string& line) {
    if (logPath_.empty()) return;
    int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return;
    std::string rec = line + "\n";
    (void)!::write(fd, rec.data(), rec.size());
    ::close(fd);
  }

  void handle(const std::string& line) {
    log(line);
    auto req = parseRequest(line);
    if (!req) {
      std::fprintf(stderr, "velmor-robot: ignored line: %s\n", line.c_str());
      return;
    }
    ++count_;
    Behaviour b = rules_.pick(count_, req->op);
    std::fprintf(stderr, "velmor-robot: #%ld %s %s \"%s\"\n", count_, req->client.c_str(),
                 req->op.c_str(), req->label.c_str());
    if (interactive_ && !(req->op == "status" && req->label == "-") &&
        b.outcome == Outcome::approve && !askPerson(*req))
      b.outcome = Outcome::deny;
    if (b.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(b.delayMs));
    if (b.noise) {
      send("I (1234) tova: request shown, waiting for touch\n");
      send("VL1\n");
      // An overlong line that starts like a refusal of this very request: a reader that keeps
      // more than 2048 bytes of a line would take it as one.
      std::string longLine = "VL1 DENY " + req->nonce + " ";
      longLine.append(3000 - longLine.size(), '#');
      send(longLine + "\n");
      send("W (1240) tova: display refresh\n");
    }
    if (b.stale && b.outcome != Outcome::silent) {
      unsigned char raw[16];
      RAND_bytes(raw, sizeof raw);
      std::string other = hex(raw, sizeof raw);
      std::string otherLine = "VL1 " + other + " " + req->client + " " + req->op + " " + req->label;
      send("VL1 OK " + other + " " + publicHex(key_) + " " + sign(key_, otherLine) + "\n");
      send("VL1 DENY " + other + "\n");
    }
    std::string answer;
    switch (b.outcome) {
      case Outcome::silent: return;
      case Outcome::deny: answer = "VL1 DENY " + req->nonce; break;
      case Outcome::keyError: answer = "VL1 KEY_ERROR"; break;
      case Outcome::signError: answer = "VL1 SIGN_ERROR"; break;
      case Outcome::approve: {
        const Pkey& k = b.wrongkey ? other_ : key_;
        std::string sig = sign(k, b.badsig ? line + "\n" : line);
        answer = "VL1 OK " + req->nonce + " " + publicHex(k, b.upper) + " " + sig;
        if (b.extra) answer += " 1";
        break;
      }
    }
    answer += b.crlf ? "\r\n" : "\n";
    if (b.split) {
      for (size_t at = 0; at < answer.size(); at += 40) {
        send(answer.substr(at, 40));
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
      }
    } else {
      send(answer);
    }
  }

  bool askPerson(const Request& r) {
    std::fprintf(stderr, "\n[%s] %s: %s\nApprove? (y/n) ", r.client.c_str(), r.op.c_str(),
                 r.label.c_str());
    std::fflush(stderr);
    int fd = ::open("/dev/tty", O_RDONLY);
    bool own = fd >= 0;
    if (!own) fd = STDIN_FILENO;
    std::string reply;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
    if (own) ::close(fd);
    return !reply.empty() && (reply[0] == 'y' || reply[0] == 'Y');
  }

  void send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(master_, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        return;  // nobody listening: the answer is lost, as on a real port
      }
      off += static_cast<size_t>(n);
    }
  }

  Pkey key_, other_;
  Rules rules_;
  std::string logPath_;
  bool interactive_;
  int master_ = -1;
  int holder_ = -1;
  std::string slave_;
  long count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string keyPath, saveKeyPath, linkPath, logPath;
  bool interactive = false;
  Rules rules;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--key")
      keyPath = next();
    else if (a == "--save-key")
      saveKeyPath = next();
    else if (a == "--link")
      linkPath = next();
    else if (a == "--log")
      logPath = next();
    else if (a == "--rule")
      rules.add(next());
    else if (a == "--interactive")
      interactive = true;
    else if (a == "--help" || a == "-h") {
      printHelp();
      return 0;
    } else {
      die("unknown argument " + a + " (velmor-robot --help lists the options)");
    }
  }

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Pkey key = keyPath.empty() ? newKey() : loadKey(keyPath);
  if (!saveKeyPath.empty()) saveKey(key, saveKeyPath);
  Robot robot(std::move(key), std::move(rules), logPath, interactive);
  robot.openPty();
  if (!linkPath.empty()) {
    ::unlink(linkPath.c_str());
    if (::symlink(robot.slave().c_str(), linkPath.c_str()) != 0)
      die("cannot link " + linkPath + ": " + std::strerror(errno));
  }
  std::printf("PORT %s\nPUBLIC %s\n", robot.slave().c_str(), robot.publicKey().c_str());
  std::fflush(stdout);
  robot.run();
  if (!linkPath.empty()) ::unlink(linkPath.c_str());
  return 0;
}

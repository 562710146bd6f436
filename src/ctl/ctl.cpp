#include "ctl/ctl.h"

#include <functional>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/utils/process.h"
#include "app/version.h"

namespace obrelin::ctl {
namespace {

using Json = nlohmann::ordered_json;

struct Context {
  std::vector<std::string> args;  // sub-command arguments, options removed
  bool json = false;
  std::ostream& out;
  std::ostream& err;

  // Prints the document in --json mode, the text otherwise.
  void emit(const Json& doc, const std::string& text) const {
    if (json)
      out << doc.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    else if (!text.empty())
      out << text << (text.back() == '\n' ? "" : "\n");
  }
};

struct SubCommand {
  const char* name;
  const char* summary;  // one line for the general help
  const char* usage;    // arguments after the name
  const char* help;     // paragraph for `<sub-command> --help`
  int min_args;
  int max_args;
  std::function<int(Context&)> handler;
};

int cmd_privileges(Context& c) {
  const auto report = process::privilege_report();
  Json rows = Json::array();
  std::string text;
  if (process::has_root_privileges())
    text = "Exécuté en root : toutes les commandes passent sans dialogue.";
  else if (report.empty())
    text = "Aucune commande privilégiée à vérifier sur ce système.";
  bool all = true;
  for (const auto& r : report) {
    rows.push_back({{"command", r.command}, {"passwordless", r.passwordless}, {"role", r.role}});
    all = all && r.passwordless;
    text += (text.empty() ? "" : "\n") +
            (r.passwordless ? "✅  " + r.command + " — " + r.role
                            : "⚠️  " + r.command + " — " + r.role + "  (dialogue à chaque appel)");
  }
  if (!all) text += "\n\nPour supprimer ces dialogues : make setup-sudoers";
  c.emit({{"root", process::has_root_privileges()}, {"all_passwordless", all}, {"commands", rows}}, text);
  return EXIT_OK;
}

const std::vector<SubCommand>& commands() {
  static const std::vector<SubCommand> table = {
      {"privileges", "commandes privilégiées utilisables sans mot de passe", "",
       "Indique, pour chaque commande privilégiée qu'Obrelin utilise, si sudo l'exécute sans\n"
       "demander de mot de passe. Les sondes ne modifient rien.",
       0, 0, cmd_privileges},
  };
  return table;
}

std::string general_usage() {
  std::string s = "usage : obrelinctl [--json] <sous-commande> [arguments]\n";
  return s;
}

std::string general_help() {
  std::string s = general_usage() + "\nObrelin " + std::string(VERSION) +
                  " — compagnon en ligne de commande du client WireGuard.\n"
                  "Lit la même configuration que la fenêtre (~/.obrelin/config.json).\n\n"
                  "sous-commandes :\n";
  for (const auto& c : commands()) {
    std::string name = c.name;
    if (*c.usage) name += std::string(" ") + c.usage;
    s += "  " + name + std::string(name.size() < 18 ? 18 - name.size() : 1, ' ') + c.summary + "\n";
  }
  s += "\noptions :\n"
       "  --json            un document JSON sur la sortie standard (noms de champs stables)\n"
       "  -h, --help        cette aide ; « obrelinctl <sous-commande> --help » pour le détail\n"
       "\ncodes de sortie : 0 succès, 1 échec, 2 ligne de commande invalide, 3 état inconnu\n";
  return s;
}

std::string sub_usage(const SubCommand& c) {
  return std::string("usage : obrelinctl [--json] ") + c.name + (*c.usage ? std::string(" ") + c.usage : "") + "\n";
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool json = false;
  bool help = false;
  std::optional<std::string> name;
  std::vector<std::string> rest;
  bool options_done = false;
  for (const auto& a : args) {
    if (!options_done && a == "--") {
      options_done = true;
    } else if (!options_done && a == "--json") {
      json = true;
    } else if (!options_done && (a == "-h" || a == "--help")) {
      help = true;
    } else if (!options_done && a.size() > 1 && a[0] == '-') {
      err << (name ? "obrelinctl " + *name : std::string("obrelinctl")) << " : option inconnue : " << a << "\n"
          << general_usage();
      return EXIT_USAGE;
    } else if (!name) {
      name = a;
    } else {
      rest.push_back(a);
    }
  }

  if (!name) {
    if (help) {
      out << general_help();
      return EXIT_OK;
    }
    err << general_usage() << "obrelinctl : erreur : sous-commande manquante (obrelinctl --help)\n";
    return EXIT_USAGE;
  }

  const SubCommand* sub = nullptr;
  for (const auto& c : commands())
    if (*name == c.name) sub = &c;
  if (sub == nullptr) {
    err << general_usage() << "obrelinctl : erreur : sous-commande inconnue : " << *name << "\n";
    return EXIT_USAGE;
  }
  if (help) {
    out << sub_usage(*sub) << "\n" << sub->help << "\n";
    return EXIT_OK;
  }
  const int n = static_cast<int>(rest.size());
  if (n < sub->min_args || n > sub->max_args) {
    err << sub_usage(*sub) << "obrelinctl " << sub->name
        << " : erreur : " << (n < sub->min_args ? "argument manquant" : "trop d'arguments") << "\n";
    return EXIT_USAGE;
  }
  Context ctx{rest, json, out, err};
  return sub->handler(ctx);
}

}  // namespace obrelin::ctl

// The "sessions" command group: list, view, delete and create chat sessions.
#include <kavren/cli/command.hpp>

namespace nb = nanobind;
namespace rt = kavren::rt;
namespace cli = kavren::cli;
using namespace nb::literals;

namespace {

// Each command's object links its entry function to the work registered for it in NB_MODULE, so
// both must use the same one.
cli::Command list_cmd{"Error listing sessions: "}, view_cmd{"Error viewing session: "},
    delete_cmd{"Error deleting session: "}, create_cmd{"Error creating session: "};

// Returning an object makes the lookup happen here, so a missing key raises KeyError at the call
// and not at some later use.
nb::object item(nb::handle mapping, const char* key) { return mapping[key]; }

// datetime.fromisoformat(text).strftime(pattern), with the module's `datetime`.
nb::object reformat(nb::handle text, const char* pattern) {
  // Text that is not in ISO format raises ValueError. A time of 09:30:15 comes out as 09:30 with
  // the list pattern and in full with the pattern for messages.
  return cli::global("datetime").attr("fromisoformat")(text).attr("strftime")(pattern);
}

nb::object list_sessions(rt::Args& a) { return cli::hand_over(list_cmd, a); }
nb::object view_session(rt::Args& a) { return cli::hand_over(view_cmd, a); }
nb::object delete_session(rt::Args& a) { return cli::hand_over(delete_cmd, a); }
nb::object create_session(rt::Args& a) { return cli::hand_over(create_cmd, a); }

rt::Coro list_work(rt::Args a) {
  nb::object client = co_await cli::setup_client();
  // Index 0 is the limit. It is handed to the client, and the rows below are not cut again.
  nb::object sessions = co_await client.attr("list_sessions")(cli::param(a, 0));
  if (!rt::truthy(sessions)) {
    cli::helper("print_warning", nb::str("No sessions found."));
    co_return nb::none();
  }
  // Every row is built before anything is written, so one bad record leaves only the error line.
  nb::list rows;
  // Keeps the order in which the client returned the sessions.
  for (nb::handle session : sessions) {
    nb::object created = reformat(item(session, "created_at"), "%Y-%m-%d %H:%M");
    nb::list row;
    row.append(item(session, "id"));
    row.append(item(session, "title"));
    row.append(created);
    // The count is turned into text for its table cell, so 12 becomes "12".
    row.append(rt::text(item(session, "message_count")));
    rows.append(row);
  }
  cli::helper("print_table", nb::str("Recent Chat Sessions"), cli::texts({"Session ID", "Title", "Created", "Messages"}),
              rows);
  co_return nb::none();
}

rt::Coro view_work(rt::Args a) {
  nb::object session_id = cli::param(a, 0);
  nb::object client = co_await cli::setup_client();
  nb::object session = co_await client.attr("load_session")(session_id);
  if (!rt::truthy(session)) {
    cli::helper("print_warning", cli::line({nb::str("No session found with ID: "), session_id}));
    // Unlike an empty list, an unknown ID ends the command as failed. The lookups below need a
    // real session, so this must not return.
    cli::fail();
  }
  // Both times are shown as stored; only message times go through reformat.
  nb::str overview = cli::line({nb::str("Session ID: "), item(session, "id"), nb::str("\nTitle: "),
                                item(session, "title"), nb::str("\nCreated: "), item(session, "created_at"),
                                nb::str("\nLast Updated: "), item(session, "updated_at")});
  cli::helper("print_panel", nb::str("Session Overview"), overview);
  cli::helper("print_header", nb::str("Conversation:"));
  nb::str user("User");
  // A session without a messages key prints just the headings. Lines are written as the loop goes,
  // so a bad message raises after the earlier ones have already appeared.
  for (nb::handle msg : session.attr("get")("messages", nb::list())) {
    // Capitalised before the comparison with "User", so "user" and "USER" both match. Every other
    // role is shown in blue.
    nb::object role = item(msg, "role").attr("capitalize")();
    nb::object timestamp = reformat(item(msg, "timestamp"), "%Y-%m-%d %H:%M:%S");
    nb::object colour = cli::fore(role.equal(user) ? "GREEN" : "BLUE");
    // The reset comes before the content, so only the role and time are coloured.
    cli::write_line(cli::line({colour, role, nb::str(" ("), timestamp, nb::str("):"), cli::style("RESET_ALL"),
                               nb::str(" "), item(msg, "content")}));
  }
  co_return nb::none();
}

rt::Coro delete_work(rt::Args a) {
  nb::object session_id = cli::param(a, 0);
  nb::object client = co_await cli::setup_client();
  nb::object deleted = co_await client.attr("delete_session")(session_id);
  // A false result counts as failure, so the success line appears only when the client confirms
  // the deletion.
  if (!rt::truthy(deleted)) {
    cli::helper("print_warning", cli::line({nb::str("Could not delete session "), session_id, nb::str(".")}));
    cli::fail();
  }
  cli::helper("print_success", cli::line({nb::str("Session "), session_id, nb::str(" deleted successfully.")}));
  co_return nb::none();
}

rt::Coro create_work(rt::Args a) {
  nb::object title = cli::param(a, 0);
  nb::object client = co_await cli::setup_client();
  // The title goes to the client as given, which is None when the option was left out.
  nb::object session_id = co_await client.attr("create_session")("title"_a = title);
  cli::helper("print_success", cli::line({nb::str("New session created: "), rt::text(session_id)}));
  // This text is for display only and is not sent to the client. An empty title is shown the same
  // way as a missing one.
  nb::object shown = rt::truthy(title) ? title : nb::object(nb::str("Untitled Session"));
  cli::helper("print_info", cli::line({nb::str("Title: "), shown}));
  co_return nb::none();
}

}  // namespace

NB_MODULE(sessions, m) {
  rt::init(m);
  m.doc() = "The \"sessions\" command group: list, view, delete and create chat sessions.";
  cli::bind(m);
  cli::import_into("click");
  cli::import_colorama();
  // The class, not the module of the same name: reformat calls fromisoformat directly on it.
  m.attr("datetime") = nb::module_::import_("datetime").attr("datetime");
  cli::import_utils();
  cli::init_console();

  nb::object group = cli::group("sessions_group", "sessions", "Manage chat sessions");
  // The integer default also tells click to parse the option as an integer, so "--limit 5" arrives
  // as the number 5 and other text is refused.
  cli::command(list_cmd, group, "list_sessions", "list", "List recent chat sessions", {"limit"},
               {{"option", "--limit",
                 cli::attrs({{"default", nb::int_(50)}, {"help", nb::str("Limit number of sessions to display")}})}},
               list_sessions, list_work);
  // The empty attributes leave click's default for arguments, under which the ID must be given.
  cli::command(view_cmd, group, "view_session", "view", "View details of a specific session", {"session_id"},
               {{"argument", "session_id", nb::dict()}}, view_session, view_work);
  // The confirmation has no declaration of its own, so click supplies --yes. It asks before the
  // command body runs, and its answer is not passed on, which is why session_id is the only
  // parameter named.
  cli::command(delete_cmd, group, "delete_session", "delete", "Delete a specific chat session", {"session_id"},
               {{"argument", "session_id", nb::dict()},
                {"confirmation_option", nullptr,
                 cli::attrs({{"prompt", nb::str("Are you sure you want to delete this session?")}})}},
               delete_session, delete_work);
  cli::command(create_cmd, group, "create_session", "create", "Create a new chat session", {"title"},
               {{"option", "--title", cli::attrs({{"help", nb::str("Title for the new session")}})}},
               create_session, create_work);
}

// The "agents" command group: the connectivity agent's metrics as a table and as a resource overview.
#include <kavren/cli/command.hpp>

namespace nb = nanobind;
namespace rt = kavren::rt;
namespace cli = kavren::cli;

namespace {

// Each object is used twice: its entry function passes it to hand_over, and the registration at
// import ties it to a work coroutine. Both places must name the same object.
cli::Command connectivity_cmd{"Connectivity metrics error: "}, resource_cmd{"Resource check error: "};

nb::object connectivity_metrics(rt::Args& a) { return cli::hand_over(connectivity_cmd, a); }
nb::object resource_check(rt::Args& a) { return cli::hand_over(resource_cmd, a); }

rt::Coro connectivity_work(rt::Args) {
  nb::object client = co_await cli::setup_client();
  nb::object metrics = co_await client.attr("get_connectivity_metrics")();
  // Covers None as well as an empty dictionary. The command then ends normally after the warning.
  if (!rt::truthy(metrics)) {
    cli::helper("print_warning", nb::str("No connectivity metrics available."));
    co_return nb::none();
  }
  nb::list rows;
  // Each entry is a key and value pair, copied into a row in the order of the two column headers.
  for (nb::handle entry : metrics.attr("items")()) {
    nb::list row;
    row.append(entry[0]);
    row.append(entry[1]);
    rows.append(row);
  }
  cli::helper("print_table", nb::str("Connectivity Metrics"), cli::texts({"Metric", "Value"}), rows);
  co_return nb::none();
}

// Makes the same client call as connectivity_work but shows four chosen keys in a panel instead of
// listing them all.
rt::Coro resource_work(rt::Args) {
  nb::object client = co_await cli::setup_client();
  cli::helper("print_header", nb::str("Performing system resource check..."));
  nb::object metrics = co_await client.attr("get_connectivity_metrics")();
  if (!rt::truthy(metrics)) {
    cli::helper("print_warning", nb::str("Unable to retrieve resource metrics."));
    co_return nb::none();
  }
  nb::object get = metrics.attr("get");
  // The fallback applies only when a key is absent; a key that is present with None keeps None. A
  // bandwidth of 5 gives the line "Bandwidth: 5 Mbps".
  nb::str content = cli::line({nb::str("Connection Type: "), get("connection_type", "Unknown"),
                               nb::str("\nBandwidth: "), get("bandwidth", "N/A"), nb::str(" Mbps\nLatency: "),
                               get("latency", "N/A"), nb::str(" ms\nPacket Loss: "), get("packet_loss", "N/A"),
                               nb::str("%")});
  cli::helper("print_panel", nb::str("System Resource Overview"), content);
  co_return nb::none();
}

}  // namespace

NB_MODULE(agents, m) {
  rt::init(m);
  m.doc() = "The \"agents\" command group: the connectivity agent's metrics as a table and as a resource overview.";
  // The cli calls below are not given the module, so bind, which is, comes ahead of them.
  cli::bind(m);
  cli::import_into("click");
  cli::import_colorama();
  cli::import_utils();
  cli::init_console();

  nb::object group = cli::group("agents_group", "agents", "Manage and interact with Kavren agents");
  // The empty lists declare no parameters, which matches work functions that ignore their
  // arguments.
  cli::command(connectivity_cmd, group, "connectivity_metrics", "connectivity", "Retrieve current connectivity metrics",
               {}, {}, connectivity_metrics, connectivity_work);
  cli::command(resource_cmd, group, "resource_check", "resource", "Perform a system resource check", {}, {},
               resource_check, resource_work);
}

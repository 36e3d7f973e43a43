#include "agents.hpp"

#include "guard.hpp"
#include "mssql_server_attach_database.hpp"
#include "velk.hpp"
#include "windows_service.hpp"
#include "windows_share.hpp"

namespace kolvar {

std::span<const AgentEntry> agent_table() {
  static constexpr AgentEntry table[] = {
      {"velk", &run_agent<VelkConfig, Velk>},
      {"guard", &run_agent<GuardConfig, Guard>},
      {"mssql-server-attach-database",
       &run_agent<MSSQLServerAttachDatabaseConfig, MSSQLServerAttachDatabase>},
      {"windows-service", &run_agent<WindowsServiceConfig, WindowsService>},
      {"windows-share", &run_agent<WindowsShareConfig, WindowsShare>},
  };
  return table;
}

}  // namespace kolvar

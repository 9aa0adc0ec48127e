/*
 * Fetches one server's group list on a detached thread and adds it to a shared list on the
 * window's dispatcher thread. Create moves the owning unique_ptr into the thread's lambda, so the
 * object is destroyed when Execute returns; Groups is held by reference and must outlive that.
 * Execute sends GLIST, sorts the reply by locale, has AddGroupS append each name tagged with its
 * server, and finally reports through FOnTerminate whether the server answered.
 */
#include "protocol/GroupListThread.h"

#include <thread>

#include "common/Globals.h"
#include "platform/Locale.h"
#include "platform/TlsThread.h"
#include "protocol/Commands.h"
#include "protocol/YunClientUnit.h"

namespace zelvo {

TGroupListThread::TGroupListThread(std::u16string aServerIP, int32_t aServerPort, TStrings& aGroups,
                                   std::shared_ptr<TWindowDispatcher> aDispatcher,
                                   TOnTerminate aOnTerminate)
    : ServerIP(std::move(aServerIP)), ServerPort(aServerPort), Groups(aGroups),
      FDispatcher(std::move(aDispatcher)), FOnTerminate(std::move(aOnTerminate)) {}

void TGroupListThread::Create(std::u16string aServerIP, int32_t aServerPort, TStrings& aGroups,
                              std::shared_ptr<TWindowDispatcher> aDispatcher,
                              TOnTerminate aOnTerminate) {
  std::unique_ptr<TGroupListThread> FThread(new TGroupListThread(
      std::move(aServerIP), aServerPort, aGroups, std::move(aDispatcher), std::move(aOnTerminate)));
  std::thread([FSelf = std::move(FThread)] { FSelf->Execute(); }).detach();
}

void TGroupListThread::Execute() {
  bool FAnswered = false;
  try {
    {
      // The inner block destroys the client before sorting and before EndThreadTls runs.
      TYunClient FClient(ServerIP, ServerPort, ClientTimeOut);
      FAnswered = FClient.DoCommand(GlistRequest(), thisGroups);
    }
    if (FAnswered) {
      SortTextLocale(thisGroups);
      // RunAndWait blocks this thread until AddGroupS has run, so Groups is changed only on the
      // dispatcher thread.
      FDispatcher->RunAndWait([this] { AddGroupS(); });
    }
  } catch (...) {
    // Silently: this server contributes no classes.
  }
  // Nothing waits for this thread: its connection (closed above) and its TLS state go before the
  // end is told, after which the process may end.
  EndThreadTls();
  // FAnswered stays false when DoCommand fails or anything throws.
  if (FOnTerminate) FDispatcher->RunAndWait([this, FAnswered] { FOnTerminate(FAnswered); });
}

void TGroupListThread::AddGroupS() {
  for (const auto& FGroup : thisGroups)
    Groups.Add(FGroup + u"(" + ServerIP + u")");
}

} // namespace zelvo

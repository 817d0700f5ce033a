// Channel files: callers on other threads wait on reply slots while the loop carries the requests out.

#include <algorithm>
#include <cmath>
#include <utility>

#include "logging/logger.h"
#include "teamtalk/teamtalk_client.h"

namespace velmora::teamtalk {

namespace {

// Carries channel-file requests from calling threads to the loop thread and their answers back. A
// caller makes a shared reply slot and a deadline, queues an action holding the slot, and blocks
// until the slot is filled, the deadline passes or the session closes. On the loop thread the
// matching `execute` overload either queues a paced send whose callback fills the slot (upload,
// delete) or asks the library directly and fills it at once (file list, channel info). An upload
// has a second stage: the ticket from `upload_file` goes to `wait_uploaded_file`, which waits on
// `records_` for the outcome.
constexpr double MINIMUM_REPLY_WAIT_SECONDS = 0.5;
constexpr double MINIMUM_UPLOAD_WAIT_SECONDS = 1.0;
constexpr double LONGEST_WAIT_SECONDS = 86400.0 * 30;

// Forces a caller's time-out into a usable range: with a minimum of 0.5, a time-out of 0 or -3
// becomes 0.5, 5 stays 5, and infinity becomes 2,592,000 seconds (30 days), so a deadline computed
// from it stays finite.
double bounded_wait(double seconds, double minimum) {
    if (!(seconds >= minimum)) return minimum;  // also NaN
    return std::min(seconds, LONGEST_WAIT_SECONDS);
}

// The values are passed by position, so their order has to follow the fields of
// `TeamTalkRemoteFile`.
TeamTalkRemoteFile to_record(const sdk::RemoteFile& file) {
    return {file.channel_id, file.file_id, file.file_name, file.username, file.file_size, file.upload_time};
}

}  // namespace

// Reads `clock_`, the same clock the waits are given; a deadline taken from another clock would
// mean nothing to them.
util::Clock::time_point TeamTalkClient::reply_deadline(double timeout_seconds) const {
    return clock_->now() + util::Clock::seconds(bounded_wait(timeout_seconds, MINIMUM_REPLY_WAIT_SECONDS));
}

// ---- callers (any thread) -------------------------------------------------------------------------

TeamTalkUploadTicket TeamTalkClient::upload_file(const std::string& local_path, int channel_id,
                                                 double timeout_seconds) {
    refuse_on_loop_thread("upload_file");
    // The channel is settled here, on the caller's thread. If the bot changes channel while the
    // request is queued, the file still goes to the channel it was in at the call.
    int target = channel_id > 0 ? channel_id : current_channel_id();
    auto reply = std::make_shared<ReplySlot<TeamTalkUploadTicket>>();
    // Taken before queuing, so the time spent behind other work, or waiting for a login, counts
    // against the time-out.
    auto deadline = reply_deadline(timeout_seconds);
    enqueue(outbound::SendFile{target, local_path, reply});
    std::optional<TeamTalkUploadTicket> upload = reply->wait(*clock_, deadline, stop_.get_token());
    // An empty answer means the wait ended without a ticket, by time-out or by `close`. A ticket
    // with command id 0 means the loop got as far as the send, but it failed.
    if (!upload) throw TeamTalkError("Não foi possível iniciar o envio do arquivo ao TeamTalk.");
    if (upload->command_id <= 0) throw TeamTalkError("O TeamTalk não aceitou o envio do arquivo.");
    return *upload;
}

TeamTalkRemoteFile TeamTalkClient::wait_uploaded_file(const TeamTalkUploadTicket& upload,
                                                      const std::string& file_name, double timeout_seconds) {
    refuse_on_loop_thread("wait_uploaded_file");
    auto deadline = clock_->now() + util::Clock::seconds(bounded_wait(timeout_seconds, MINIMUM_UPLOAD_WAIT_SECONDS));
    std::optional<TeamTalkRemoteFile> file =
        records_.wait_upload(upload, file_name, *clock_, deadline, stop_.get_token());
    if (!file) throw TeamTalkError("O upload do arquivo para o TeamTalk não foi confirmado a tempo.");
    return std::move(*file);
}

int TeamTalkClient::delete_file(int channel_id, int file_id, double timeout_seconds) {
    refuse_on_loop_thread("delete_file");
    auto reply = std::make_shared<ReplySlot<int>>();
    auto deadline = reply_deadline(timeout_seconds);
    enqueue(outbound::DeleteFile{channel_id, file_id, reply});
    // The answer is the id of the command sent, not a confirmation that the file is gone. 0 stands
    // for a failed send as well as for no answer in time.
    std::optional<int> command = reply->wait(*clock_, deadline, stop_.get_token());
    if (!command) {
        vlog::warning("Remoção de arquivo TeamTalk não retornou comando a tempo: canal=%d arquivo=%d", channel_id,
                      file_id);
        return 0;
    }
    return *command;
}

std::vector<TeamTalkRemoteFile> TeamTalkClient::list_channel_files(int channel_id, double timeout_seconds) {
    // Checked here too, although the next call checks again, so that a refusal names the function
    // the caller really used.
    refuse_on_loop_thread("list_channel_files");
    return try_list_channel_files(channel_id, timeout_seconds).value_or(std::vector<TeamTalkRemoteFile>{});
}

std::optional<std::vector<TeamTalkRemoteFile>> TeamTalkClient::try_list_channel_files(int channel_id,
                                                                                     double timeout_seconds) {
    refuse_on_loop_thread("try_list_channel_files");
    int target = channel_id > 0 ? channel_id : current_channel_id();
    auto reply = std::make_shared<ReplySlot<std::optional<std::vector<TeamTalkRemoteFile>>>>();
    auto deadline = reply_deadline(timeout_seconds);
    enqueue(outbound::ListFiles{target, reply});
    // Two levels of optional: the outer one is empty when no answer came in time, the inner one
    // when the loop answered that the listing failed. An empty vector inside both is a channel
    // without files.
    std::optional<std::optional<std::vector<TeamTalkRemoteFile>>> files =
        reply->wait(*clock_, deadline, stop_.get_token());
    if (!files) {
        vlog::warning("Listagem de arquivos TeamTalk não retornou a tempo para o canal %d", target);
        return std::nullopt;
    }
    return std::move(*files);
}

std::optional<TeamTalkChannelInfo> TeamTalkClient::channel_info(int channel_id, double timeout_seconds) {
    refuse_on_loop_thread("channel_info");
    int target = channel_id > 0 ? channel_id : current_channel_id();
    // Without a channel there is nothing to ask, so the caller gets its answer without waiting for
    // the loop.
    if (target <= 0) return std::nullopt;
    auto reply = std::make_shared<ReplySlot<std::optional<TeamTalkChannelInfo>>>();
    auto deadline = reply_deadline(timeout_seconds);
    enqueue(outbound::ChannelInfoQuery{target, reply});
    std::optional<std::optional<TeamTalkChannelInfo>> info = reply->wait(*clock_, deadline, stop_.get_token());
    if (!info) {
        vlog::warning("Consulta de informacoes do canal TeamTalk nao retornou a tempo para o canal %d", target);
        return std::nullopt;
    }
    return *info;
}

// ---- carrying out (loop thread) -------------------------------------------------------------------

void TeamTalkClient::execute(outbound::SendFile& action) {
    auto reply = action.reply;
    auto upload = std::make_shared<TeamTalkUploadTicket>(TeamTalkUploadTicket{0, action.channel_id, session_, records_.mark()});
    // Shared by the two callbacks below: the first decides just before sending whether the caller
    // still waits, the second has to know that decision, because it also runs for a dropped send.
    auto abandoned = std::make_shared<bool>(false);
    const int channel_id = action.channel_id;
    send_when_logged_in(
        {"enviar arquivo",
         [channel_id, path = action.local_path](sdk::Instance& instance) { return instance.do_send_file(channel_id, path); },
         // A caller that already gave up was told the upload did not start: it must not start now.
         [reply, abandoned] {
             *abandoned = !reply->claim();
             return !*abandoned;
         },
         [this, reply, upload, abandoned, path = action.local_path](int command) {
             if (*abandoned) {
                 vlog::warning("Upload TeamTalk descartado: o pedido expirou antes do envio: %s", path);
                 return;
             }
             // Stamped when it is sent: the session and the records' mark of that moment.
             upload->command_id = command;
             upload->session = session_;
             if (command > 0) {
                 vlog::info("Upload TeamTalk enviado como comando %d: %s", command, path);
             } else {
                 vlog::error("Falha ao enviar arquivo para o TeamTalk: %s", path);
             }
             // Filled for a failed send too: `upload_file` turns the id 0 into its error at once
             // instead of sitting out the deadline.
             reply->put(*upload);
         }});
}

void TeamTalkClient::execute(outbound::DeleteFile& action) {
    const int channel_id = action.channel_id;
    const int file_id = action.file_id;
    send_when_logged_in(
        {"remover arquivo",
         [channel_id, file_id](sdk::Instance& instance) { return instance.do_delete_file(channel_id, file_id); },
         {},
         [reply = action.reply, channel_id, file_id](int command) {
             vlog::info("Remoção de arquivo TeamTalk enviada como comando %d: canal=%d arquivo=%d", command, channel_id,
                        file_id);
             if (reply) reply->put(command);
         }});
}

void TeamTalkClient::execute(outbound::ListFiles& action) {
    // Nobody waits for the answer any more, so the library is not asked. The claim comes before
    // the work, and once it succeeds each path below ends in `put`.
    if (!action.reply->claim()) return;
    std::optional<std::vector<TeamTalkRemoteFile>> records;
    try {
        std::optional<std::vector<sdk::RemoteFile>> files;
        {
            // Held for the library call only; converting the records and waking the caller need no
            // instance.
            std::shared_lock lock(instance_mutex_);
            if (instance_) files = instance_->channel_files(action.channel_id);
        }
        // Thrown into the handler just below, so that a lost instance, a refused listing and an
        // error from the library all end as one logged failure and an empty answer.
        if (!files) throw TeamTalkError("A lista de arquivos do canal não está disponível.");
        records.emplace();
        records->reserve(files->size());
        for (const sdk::RemoteFile& file : *files) records->push_back(to_record(file));
    } catch (...) {
        vlog::exception(logging::Level::warning, "Falha ao listar arquivos do canal %d", action.channel_id);
        // Drops a list that was only partly filled when the error came, so that it can't pass for
        // a complete one.
        records.reset();
    }
    action.reply->put(std::move(records));
}

void TeamTalkClient::execute(outbound::ChannelInfoQuery& action) {
    // Same pattern as the file listing: claim, ask under the shared lock, and answer even on
    // failure. It queues no paced send, so it uses up no slot of the pacer.
    if (!action.reply->claim()) return;
    std::optional<TeamTalkChannelInfo> info;
    try {
        std::optional<sdk::Channel> channel;
        {
            std::shared_lock lock(instance_mutex_);
            if (instance_) channel = instance_->channel(action.channel_id);
        }
        if (!channel) throw TeamTalkError("O canal não está disponível.");
        info = TeamTalkChannelInfo{channel->channel_id, channel->disk_quota};
    } catch (...) {
        vlog::exception(logging::Level::warning, "Falha ao consultar informacoes do canal %d", action.channel_id);
        info.reset();
    }
    // Empty after a failure, which `channel_info` hands on as it is; its caller sees the same
    // result as for a time-out.
    action.reply->put(info);
}

}  // namespace velmora::teamtalk

// Uploads: one-shot objects as one PUT (or one redis hash), streamed objects
// of unknown size as S3 multipart uploads once a block is buffered. At most
// one request per object is at the store; the context stays until the
// caller has ended or cancelled it and nothing of it is in flight.
#include <cjson/cJSON.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "velka_cache_internal.h"

namespace {

// Bytes in one mebibyte, used to turn the max_memory_mb setting into the byte limit that usage is
// measured against.
constexpr long long kMiB = 1024LL * 1024;

// Refuses any byte below 0x20 or equal to 0x7f, so a value holding CR or LF cannot end its header
// line early and start another. An empty string passes.
bool __header_safe(const char *s)
{
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(s); *c != '\0'; c++)
        if (*c < 0x20 || *c == 0x7f)
            return false;
    return true;
}

// The multiply is done in long long after the cast. For example, max_memory_mb 64 gives 67108864
// bytes.
long long __memory_limit(const velka_cache_instance *inst)
{
    return static_cast<long long>(inst->param->max_memory_mb) * kMiB;
}

// Moves this context's buffered count and the instance-wide CNT_MEM_USED counter by the same
// delta: positive when bytes enter buf, negative when they leave. Keeping the two in step is what
// lets __over_limit hand back exactly what this context still holds.
void __hold(velka_cache_ctx *ctx, long long delta)
{
    ctx->buffered = static_cast<size_t>(static_cast<long long>(ctx->buffered) + delta);
    vc_count(ctx->inst, CNT_MEM_USED, delta);
}

// The object's headers and, in the redis ways, its JSON metadata.
bool __build_meta(velka_cache_ctx *ctx, const velka_cache_meta_put *meta)
{
    const velka_cache_parameter *p = ctx->inst->param;
    time_t now = time(nullptr);
    // relative_ttl is used only when it is positive and below default_ttl, so default_ttl is both
    // the default and a cap. With default_ttl 3600: relative 600 gives 600, relative 7200 gives
    // 3600, and 0 gives 3600.
    ctx->lifetime = meta->relative_ttl > 0 && meta->relative_ttl < static_cast<time_t>(p->default_ttl)
                        ? static_cast<long>(meta->relative_ttl)
                        : static_cast<long>(p->default_ttl);
    time_t expires = now + ctx->lifetime;
    // The later of date and last_modified; if both are zero or negative, the time of the upload is
    // used.
    time_t lm = meta->date > meta->last_modified ? meta->date : meta->last_modified;
    if (lm <= 0)
        lm = now;

    // Every line added here goes into obj_headers, which the single PUT and the multipart initiate
    // carry. Parts and the completion do not carry these lines.
    auto add = [&](const std::string &line) { ctx->obj_headers = curl_slist_append(ctx->obj_headers, line.c_str()); };
    // With hash_key set, the object path is derived from the url (see vc_object_path in the
    // tests), so the url is kept as a header. It is checked first because it becomes part of a
    // header line.
    if (p->hash_key) {
        if (!__header_safe(meta->url))
            return false;
        add(std::string("x-amz-meta-url: ") + meta->url);
    }
    add("Expires: " + vc_http_date(expires));
    add("x-amz-meta-lm: " + std::to_string(static_cast<unsigned long>(lm)));
    std::string head_lines;
    // Null slots are skipped. A header without a colon, or with a control byte, refuses the whole
    // object. Each accepted line is also collected, CRLF-terminated, for the redis metadata.
    for (const char *h : meta->std_hdr) {
        if (h == nullptr)
            continue;
        if (!__header_safe(h) || strchr(h, ':') == nullptr)
            return false;
        add(h);
        head_lines += std::string(h) + "\r\n";
    }
    if (meta->std_hdr[0] == nullptr) {
        // The empty header keeps libcurl's form type off the object; signed
        // requests name the type instead, as an empty header is signed but
        // never sent.
        add(p->s3_access_key.empty() ? "Content-Type:" : "Content-Type: application/octet-stream");
        // The redis copy of the headers always names octet-stream here, whichever of the two
        // Content-Type lines went to the store.
        head_lines = "Content-Type: application/octet-stream\r\n" + head_lines;
    }
    ctx->obj_headers = vc_no_expect(p, ctx->obj_headers);
    if (!p->s3_access_key.empty())
        add("x-amz-content-sha256: UNSIGNED-PAYLOAD");
    std::string tag;
    // A tag outside 1..VELKA_CACHE_USERTAG_MAX bytes is dropped without an error. Base64 lets
    // arbitrary bytes travel in a header. The encoded form is reused for the JSON below.
    if (meta->usertag != nullptr && meta->usertag_len >= 1 && meta->usertag_len <= VELKA_CACHE_USERTAG_MAX) {
        tag = vc_base64(reinterpret_cast<const unsigned char *>(meta->usertag), meta->usertag_len);
        add("x-amz-meta-user: " + tag);
    }
    // In this way no JSON is built, so meta stays null. vc_upload_done reads a null meta as
    // "nothing left to write" and ends the context straight after the PUT or completion.
    if (p->store_way == CACHE_ALL_HOS)
        return true;
    // Content-Length is not known yet. __settle adds it once the total is fixed.
    ctx->meta = cJSON_CreateObject();
    if (p->hash_key)
        cJSON_AddStringToObject(ctx->meta, "X-Amz-Meta-Url", meta->url);
    cJSON_AddNumberToObject(ctx->meta, "Expires", static_cast<double>(expires));
    cJSON_AddNumberToObject(ctx->meta, "X-Amz-Meta-Lm", static_cast<double>(lm));
    cJSON_AddStringToObject(ctx->meta, "Headers", head_lines.c_str());
    if (!tag.empty())
        cJSON_AddStringToObject(ctx->meta, "X-Amz-Meta-User", tag.c_str());
    return true;
}

// The shared start for streamed and one-shot uploads. The result has an empty buf, HOS as its
// place, and its headers ready.
velka_cache_ctx *__prepare(velka_cache_instance *inst, struct future *f, const velka_cache_meta_put *meta)
{
    // Null arguments are refused without touching any counter. The later refusals are counted
    // through vc_drop.
    if (inst == nullptr || meta == nullptr || meta->url == nullptr)
        return nullptr;
    // A response whose lifetime is already over is not stored at all.
    if (meta->relative_ttl < 0) {
        vc_drop(inst, CACHE_ERR_INTERNAL);
        return nullptr;
    }
    // Checked before any byte is added, and >= refuses when usage sits exactly at the limit.
    // __added checks with > after adding instead.
    if (inst->cnt.v[CNT_MEM_USED].load(std::memory_order_relaxed) >= __memory_limit(inst)) {
        vc_drop(inst, CACHE_OUTOF_MEMORY);
        return nullptr;
    }
    velka_cache_ctx *ctx = vc_ctx_new(inst, f, CACHE_REQUEST_PUT);
    if (vc_ctx_locate(ctx, meta->url, nullptr, nullptr) != 0) {
        vc_ctx_free(ctx);
        return nullptr;
    }
    // Reached when the url or a header carries a control byte, or a header lacks a colon.
    if (!__build_meta(ctx, meta)) {
        vc_drop(inst, CACHE_ERR_INTERNAL);
        vc_ctx_free(ctx);
        return nullptr;
    }
    ctx->buf = evbuffer_new();
    // This is the default place; __settle may switch a small whole object to redis.
    ctx->location = OBJECT_IN_HOS;
    vc_count(inst, CNT_PUT_RECV, 1);
    return ctx;
}

// libcurl read callback. It hands out at most part_size - part_sent bytes, so a part never takes
// bytes that belong to the next one even when buf holds more. For example, part_size 5 MiB with
// 100 bytes left and a request for 16384 gives 100. Returning 0 ends the body.
size_t __read_body(char *out, size_t size, size_t nmemb, void *arg)
{
    auto *ctx = static_cast<velka_cache_ctx *>(arg);
    size_t want = size * nmemb;
    size_t left = ctx->part_size - ctx->part_sent;
    if (want > left)
        want = left;
    int n = evbuffer_remove(ctx->buf, out, want);
    if (n < 0)
        return CURL_READFUNC_ABORT;
    ctx->part_sent += static_cast<size_t>(n);
    // Bytes are released from the memory count as soon as libcurl takes them, not when the reply
    // arrives.
    __hold(ctx, -n);
    return static_cast<size_t>(n);
}

// libcurl calls this once per header line, and it must return len or the transfer is aborted. A
// line "ETag: \"abc\"\r\n" stores "\"abc\"": the quotes are kept and go into the completion XML as
// they are.
size_t __part_header(char *data, size_t size, size_t nmemb, void *arg)
{
    auto *ctx = static_cast<velka_cache_ctx *>(arg);
    size_t len = size * nmemb;
    // Servers differ in the case of "ETag"; header names are case-blind.
    if (len > 5 && strncasecmp(data, "etag:", 5) == 0) {
        size_t b = 5, e = len;
        while (b < e && (data[b] == ' ' || data[b] == '\t'))
            b++;
        while (e > b && (data[e - 1] == '\r' || data[e - 1] == '\n' || data[e - 1] == ' '))
            e--;
        ctx->part_etag.assign(data + b, e - b);
    }
    return len;
}

std::string __upload_id_query(velka_cache_ctx *ctx)
{
    // The id comes from the store's reply: escaped before it joins a URL.
    char *esc = curl_easy_escape(nullptr, ctx->upload_id.c_str(), static_cast<int>(ctx->upload_id.size()));
    // If escaping fails, the query carries an empty id.
    std::string q = esc != nullptr ? esc : "";
    curl_free(esc);
    return q;
}

// Builds one easy handle for the stage and starts it. part_size and part_sent must already be set
// for body stages, because the declared size and __read_body use them.
bool __send(velka_cache_ctx *ctx, UploadStage stage, const std::string &url)
{
    CURL *c = vc_easy_new(ctx, url.c_str());
    if (c == nullptr)
        return false;
    // The stage is kept so vc_upload_done knows how to read the reply. The reply buffers are
    // cleared so nothing from the previous request is mistaken for this one's.
    ctx->stage = stage;
    ctx->resp_body.clear();
    ctx->part_etag.clear();
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, vc_collect_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, ctx);
    switch (stage) {
    case UploadStage::SINGLE_PUT:
    case UploadStage::PART:
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, __read_body);
        curl_easy_setopt(c, CURLOPT_READDATA, ctx);
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(ctx->part_size));
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, __part_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, ctx);
        if (stage == UploadStage::SINGLE_PUT) {
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, ctx->obj_headers);
        } else {
            ctx->headers = vc_no_expect(ctx->inst->param, ctx->headers);
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, ctx->headers);
        }
        break;
    case UploadStage::INITIATE:
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // An empty POSTFIELDS with size 0 makes libcurl send an empty body rather than look for a
        // read callback.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, ctx->obj_headers);
        break;
    case UploadStage::COMPLETE:
        // Kept in ctx because CURLOPT_POSTFIELDS does not copy its data; the body must live until
        // the transfer ends.
        ctx->req_body = vc_xml_complete(ctx->parts);
        ctx->headers = curl_slist_append(ctx->headers, "Content-Type: application/xml");
        ctx->headers = vc_no_expect(ctx->inst->param, ctx->headers);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, ctx->headers);
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, ctx->req_body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ctx->req_body.size()));
        break;
    case UploadStage::ABORT:
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    case UploadStage::NONE:
        break;
    }
    return vc_start_transfer(ctx) == 0;
}

// Sends the next size bytes of buf as one part.
bool __send_part(velka_cache_ctx *ctx, size_t size)
{
    ctx->part_size = size;
    ctx->part_sent = 0;
    // next_part only advances in vc_upload_done after a confirmed part, so a part number is reused
    // if its part fails.
    std::string q = "?partNumber=" + std::to_string(ctx->next_part) + "&uploadId=" + __upload_id_query(ctx);
    return __send(ctx, UploadStage::PART, vc_url(ctx, q.c_str()));
}

// The object as a whole: one PUT to the store, or one hash in redis.
void __final_write(velka_cache_ctx *ctx)
{
    if (ctx->location == OBJECT_IN_REDIS) {
        if (vc_redis_write_object(ctx) != 0) {
            vc_fail(ctx, CACHE_ERR_REDIS_CONNECT);
            vc_ctx_end(ctx);
        }
        return;
    }
    // The whole buffer goes as one body. For a one-shot upload this equals the size passed in.
    ctx->part_size = evbuffer_get_length(ctx->buf);
    ctx->part_sent = 0;
    if (!__send(ctx, UploadStage::SINGLE_PUT, vc_url(ctx))) {
        vc_fail(ctx, CACHE_ERR_INTERNAL);
        vc_ctx_end(ctx);
    }
}

// Moves the upload one step on: called after every change of its state.
void __pump(velka_cache_ctx *ctx)
{
    // Nothing moves while a request is out. vc_upload_done, new data, end and cancel each call
    // this again, so one step per call is enough.
    if (ctx->ended || ctx->in_flight)
        return;
    if (ctx->failed) {
        // abort_sent limits each upload to a single abort. If the abort cannot be sent, control
        // falls through to ending.
        if (!ctx->upload_id.empty() && !ctx->abort_sent) {
            ctx->abort_sent = true;
            ctx->mp = MultipartState::ABORTING;
            if (__send(ctx, UploadStage::ABORT, vc_url(ctx, ("?uploadId=" + __upload_id_query(ctx)).c_str())))
                return;
        }
        // Without the caller's end or cancel the context stays, so the caller's pointer remains
        // usable for update_end.
        if (ctx->end_requested)
            vc_ctx_end(ctx);
        return;
    }
    size_t block = ctx->inst->param->block_size;
    size_t avail = evbuffer_get_length(ctx->buf);
    switch (ctx->mp) {
    case MultipartState::NONE:
        if (ctx->end_requested) {
            // Only reached while no multipart upload exists. That covers one-shot objects and
            // streams that never buffered a full block.
            __final_write(ctx);
        } else if (avail >= block) {
            // Multipart uploads are admitted here. A whole object gets its admission in __settle
            // instead, which skips objects already in multipart.
            if (!vc_admit_http(ctx->inst)) {
                vc_drop(ctx->inst, CACHE_OUTOF_SESSION);
                vc_fail(ctx, CACHE_OUTOF_SESSION);
                return;
            }
            ctx->mp = MultipartState::INITIATING;
            // Example with a 5 MiB block and 12 MiB streamed, then end: initiate at 5 MiB, parts 1
            // and 2 of 5 MiB, part 3 of 2 MiB after end, then complete.
            if (!__send(ctx, UploadStage::INITIATE, vc_url(ctx, "?uploads=")))
                vc_fail(ctx, CACHE_ERR_INTERNAL);
        }
        break;
    case MultipartState::PARTS:
        if (avail >= block) {
            if (!__send_part(ctx, block))
                vc_fail(ctx, CACHE_ERR_INTERNAL);
        } else if (ctx->end_requested && avail > 0) {
            if (!__send_part(ctx, avail))
                vc_fail(ctx, CACHE_ERR_INTERNAL);
        } else if (ctx->end_requested) {
            ctx->mp = MultipartState::COMPLETING;
            if (!__send(ctx, UploadStage::COMPLETE, vc_url(ctx, ("?uploadId=" + __upload_id_query(ctx)).c_str())))
                vc_fail(ctx, CACHE_ERR_INTERNAL);
        }
        break;
    default:
        break;
    }
    // A send that failed inside this call leaves failed set with nothing in flight. One more pass
    // runs the abort-or-end branch, which returns without recursing further.
    if (ctx->failed && !ctx->in_flight)
        __pump(ctx);
}

// Over the memory limit: the upload stops here, its buffered bytes go, and
// a multipart upload already begun is aborted at the store.
void __over_limit(velka_cache_ctx *ctx)
{
    vc_drop(ctx->inst, CACHE_OUTOF_MEMORY);
    vc_fail(ctx, CACHE_OUTOF_MEMORY);
    vc_drop_transfer(ctx);
    // The bytes are drained first; then buffered, whatever remains after the drop, is released in
    // full, leaving the context at zero.
    evbuffer_drain(ctx->buf, evbuffer_get_length(ctx->buf));
    __hold(ctx, -static_cast<long long>(ctx->buffered));
    __pump(ctx);
}

// Called after the bytes are already in buf. The total grows even for bytes that then trip the
// limit.
void __added(velka_cache_ctx *ctx, size_t len)
{
    ctx->total += len;
    __hold(ctx, static_cast<long long>(len));
    // With a 64 MiB limit and 63 MiB in use, a 2 MiB fragment gives 65 > 64 and fails this upload.
    if (ctx->inst->cnt.v[CNT_MEM_USED].load(std::memory_order_relaxed) > __memory_limit(ctx->inst)) {
        __over_limit(ctx);
        return;
    }
    __pump(ctx);
}

// libevent cleanup callback: frees the caller's malloc'd block once buf lets go of its reference.
void __free_owned(const void *, size_t, void *data)
{
    free(data);
}

// Decides where a whole object goes and writes its path for the caller.
int __settle(velka_cache_ctx *ctx, char *path, size_t pathsize)
{
    // Once a multipart upload has begun, the object stays in HOS whatever its size. Otherwise
    // total picks the place; see vc_upload_location.
    if (ctx->mp == MultipartState::NONE)
        ctx->location = vc_upload_location(ctx->inst, ctx->total);
    if (ctx->meta != nullptr)
        cJSON_AddNumberToObject(ctx->meta, "Content-Length", static_cast<double>(ctx->total));
    // The path is written before admission, so the caller gets it even when -1 is returned.
    if (path != nullptr && pathsize > 0)
        velka_cache_get_object_path(ctx, path, pathsize);
    if (ctx->mp != MultipartState::NONE)
        return 0;
    bool admitted = ctx->location == OBJECT_IN_REDIS ? vc_admit_redis(ctx->inst) : vc_admit_http(ctx->inst);
    if (!admitted) {
        vc_drop(ctx->inst, CACHE_OUTOF_SESSION);
        vc_fail(ctx, CACHE_OUTOF_SESSION);
        return -1;
    }
    return 0;
}

// The one-shot upload of buf (filled with result rv); buf is freed.
int __once_run(velka_cache_ctx *ctx, struct evbuffer *buf, int rv)
{
    // On a failed fill both buffers are released here, and -1 is returned with nothing sent.
    if (rv != 0) {
        evbuffer_free(buf);
        vc_ctx_free(ctx);
        return -1;
    }
    // vc_once_start moves the bytes out, so only the empty shell is freed after it.
    vc_once_start(ctx, buf);
    evbuffer_free(buf);
    return 0;
}

} // namespace

// Handles each finished request, then moves the upload on. Single PUT and completion return early
// because the context ends here, or the redis metadata write takes over.
void vc_upload_done(velka_cache_ctx *ctx, CURLcode code)
{
    // Only status 200 counts; any other status, or a transport error, fails the stage.
    bool ok = code == CURLE_OK && ctx->status == 200;
    switch (ctx->stage) {
    case UploadStage::ABORT:
        break;
    case UploadStage::INITIATE:
        // An initiate reply without a non-empty UploadId fails the upload before any part is sent.
        if (ok && vc_xml_upload_id(ctx->resp_body.data(), ctx->resp_body.size(), &ctx->upload_id))
            ctx->mp = MultipartState::PARTS;
        else
            vc_fail_transfer(ctx, code);
        break;
    case UploadStage::PART:
        // part_sent == part_size confirms libcurl pulled the whole part from buf; the part's ETag
        // must also have arrived.
        if (ok && !ctx->part_etag.empty() && ctx->part_sent == ctx->part_size)
            ctx->parts.emplace_back(ctx->part_etag, ctx->next_part++);
        else
            vc_fail_transfer(ctx, code);
        break;
    case UploadStage::SINGLE_PUT:
    case UploadStage::COMPLETE: {
        // A completion can fail inside a 200 reply: its body is then an Error.
        bool error_body = ctx->resp_body.find("<Error>") != std::string::npos;
        if (!ok || error_body) {
            vc_fail_transfer(ctx, code);
            break;
        }
        ctx->stage = UploadStage::NONE;
        // A null meta means CACHE_ALL_HOS: the object is complete at the store.
        if (ctx->meta == nullptr) {
            vc_ctx_end(ctx);
        } else if (vc_redis_write_meta(ctx) != 0) {
            vc_fail(ctx, CACHE_ERR_REDIS_CONNECT);
            vc_ctx_end(ctx);
        }
        return;
    }
    case UploadStage::NONE:
        break;
    }
    // After an abort, initiate or part, the pump picks the next part, the completion, or the end.
    ctx->stage = UploadStage::NONE;
    __pump(ctx);
}

// Redis is chosen only in CACHE_SMALL_REDIS and when total <= redis_object_size. With a size of
// 4096, 4096 bytes go to redis and 4097 go to HOS.
int vc_upload_location(const velka_cache_instance *inst, size_t total)
{
    const velka_cache_parameter *p = inst->param;
    return p->store_way == CACHE_SMALL_REDIS && total <= p->redis_object_size ? OBJECT_IN_REDIS : OBJECT_IN_HOS;
}

// The size is known up front, so the place and admission are settled before any byte is taken. A
// refused context is freed here.
velka_cache_ctx *vc_once_prepare(velka_cache_instance *inst, struct future *f, const velka_cache_meta_put *meta,
                                 size_t size, char *path, size_t pathsize)
{
    velka_cache_ctx *ctx = __prepare(inst, f, meta);
    if (ctx == nullptr)
        return nullptr;
    ctx->total = size;
    if (__settle(ctx, path, pathsize) != 0) {
        vc_ctx_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Takes the bytes (moved out of data) and writes the object.
void vc_once_start(velka_cache_ctx *ctx, struct evbuffer *data)
{
    // The length is read before the move, which empties data.
    size_t len = evbuffer_get_length(data);
    if (evbuffer_add_buffer(ctx->buf, data) != 0) {
        vc_abandon(ctx, CACHE_ERR_EVBUFFER);
        return;
    }
    // Usage is counted but not compared with the limit here; __prepare compared it before the
    // bytes arrived.
    __hold(ctx, static_cast<long long>(len));
    ctx->end_requested = true;
    __pump(ctx);
}

void vc_upload_redis_done(velka_cache_ctx *ctx)
{
    vc_ctx_end(ctx);
}

extern "C" {

// No size is known yet. The place is decided at update_end from the bytes actually streamed.
struct velka_cache_ctx *velka_cache_update_start(struct velka_cache_instance *inst, struct future *f,
                                                 const struct velka_cache_meta_put *meta)
{
    return __prepare(inst, f, meta);
}

// Returns 0 in every case. evbuffer_add copies, so the caller keeps its buffer.
int velka_cache_update_frag_data(struct velka_cache_ctx *ctx, const char *data, size_t size)
{
    if (ctx == nullptr || ctx->end_requested)
        return 0;
    if (ctx->failed || size == 0)
        return 0; // the failure is reported at the end
    if (evbuffer_add(ctx->buf, data, size) != 0) {
        vc_fail(ctx, CACHE_ERR_EVBUFFER);
        return 0;
    }
    __added(ctx, size);
    return 0;
}

// EVBUFFER_COPY_WAY adds evbuf's data without draining evbuf; the other way moves the data out and
// leaves evbuf empty.
int velka_cache_update_frag_evbuf(struct velka_cache_ctx *ctx, int way, struct evbuffer *evbuf)
{
    if (ctx == nullptr || evbuf == nullptr || ctx->end_requested || ctx->failed)
        return 0;
    // Taken before the add, because moving the data empties evbuf.
    size_t len = evbuffer_get_length(evbuf);
    int rv = way == EVBUFFER_COPY_WAY ? evbuffer_add_buffer_reference(ctx->buf, evbuf)
                                      : evbuffer_add_buffer(ctx->buf, evbuf);
    if (rv != 0) {
        vc_fail(ctx, CACHE_ERR_EVBUFFER);
        return 0;
    }
    __added(ctx, len);
    return 0;
}

// Returns -1 when called twice. A failed upload is still marked ended and pumped, so any abort is
// sent and the context can end.
int velka_cache_update_end(struct velka_cache_ctx *ctx, char *path, size_t pathsize)
{
    if (ctx == nullptr || ctx->end_requested)
        return -1;
    if (ctx->failed) {
        ctx->end_requested = true;
        __pump(ctx);
        return -1;
    }
    // Settling comes before end_requested, because the pump's final write needs the place it sets.
    if (__settle(ctx, path, pathsize) != 0) {
        ctx->end_requested = true;
        __pump(ctx);
        return -1;
    }
    ctx->end_requested = true;
    __pump(ctx);
    return 0;
}

// Ignored after end. Any multipart upload already begun is aborted by the pump before the context
// ends.
void velka_cache_update_cancel(struct velka_cache_ctx *ctx)
{
    if (ctx == nullptr || ctx->end_requested)
        return;
    ctx->cancelled = true;
    vc_fail(ctx, CACHE_UPDATE_CANCELED);
    // Set before pumping, so the failure branch ends the context instead of waiting for an
    // update_end that will not come.
    ctx->end_requested = true;
    vc_drop_transfer(ctx);
    __pump(ctx);
}

// With PUT_MEMORY_COPY_WAY, data is taken by reference and freed through __free_owned, and it is
// also freed on each error path here. Otherwise evbuffer_add copies, and the caller keeps data.
int velka_cache_upload_once_data(struct velka_cache_instance *inst, struct future *f, int way, char *data,
                                 size_t size, const struct velka_cache_meta_put *meta, char *path, size_t pathsize)
{
    velka_cache_ctx *ctx = vc_once_prepare(inst, f, meta, size, path, pathsize);
    if (ctx == nullptr) {
        if (way == PUT_MEMORY_COPY_WAY)
            free(data);
        return -1;
    }
    struct evbuffer *buf = evbuffer_new();
    int rv = way == PUT_MEMORY_COPY_WAY ? evbuffer_add_reference(buf, data, size, __free_owned, data)
                                        : evbuffer_add(buf, data, size);
    if (rv != 0 && way == PUT_MEMORY_COPY_WAY)
        free(data);
    return __once_run(ctx, buf, rv);
}

int velka_cache_upload_once_evbuf(struct velka_cache_instance *inst, struct future *f, int way,
                                  struct evbuffer *evbuf, const struct velka_cache_meta_put *meta, char *path,
                                  size_t pathsize)
{
    if (evbuf == nullptr)
        return -1;
    // The size is read before the move; a refused start leaves evbuf untouched.
    velka_cache_ctx *ctx = vc_once_prepare(inst, f, meta, evbuffer_get_length(evbuf), path, pathsize);
    if (ctx == nullptr)
        return -1;
    struct evbuffer *buf = evbuffer_new();
    int rv = way == EVBUFFER_COPY_WAY ? evbuffer_add_buffer_reference(buf, evbuf) : evbuffer_add_buffer(buf, evbuf);
    return __once_run(ctx, buf, rv);
}

} // extern "C"

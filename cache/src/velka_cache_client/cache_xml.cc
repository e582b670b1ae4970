// The S3 XML bodies: replies are outside input, parsed with libxml2 with
// network access and entity expansion off.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <string>
#include <vector>

#include "velka_cache_internal.h"

namespace {

constexpr const char *kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";
// Errors and warnings are kept out of libxml2's output. NOBLANKS drops whitespace-only text nodes.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS;

// The deleter lets every return path free the parsed or built document.
struct DocFree {
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// Null, empty, or over 1 << 24 (16777216) bytes is refused without parsing; the cap also keeps len
// within int for xmlReadMemory.
Doc __parse(const char *body, size_t len)
{
    if (body == nullptr || len == 0 || len > (1u << 24))
        return Doc(nullptr);
    return Doc(xmlReadMemory(body, static_cast<int>(len), "reply.xml", nullptr, kParseOptions));
}

// The name is compared without a namespace, so replies with or without the S3 xmlns match alike.
bool __named(const xmlNode *n, const char *name)
{
    return n != nullptr && n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0;
}

// The content is the concatenated text of the node and its descendants; a null result becomes "".
std::string __text(const xmlNode *n)
{
    xmlChar *t = xmlNodeGetContent(n);
    std::string s = t != nullptr ? reinterpret_cast<const char *>(t) : "";
    xmlFree(t);
    return s;
}

// Only direct children are searched, the first match wins, and a null parent gives null.
const xmlNode *__child(const xmlNode *n, const char *name)
{
    for (const xmlNode *c = n != nullptr ? n->children : nullptr; c != nullptr; c = c->next)
        if (__named(c, name))
            return c;
    return nullptr;
}

std::string __dump(xmlDoc *doc)
{
    xmlChar *out = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(doc, &out, &size, "UTF-8");
    std::string s = out != nullptr ? std::string(reinterpret_cast<const char *>(out), static_cast<size_t>(size)) : "";
    xmlFree(out);
    return s;
}

} // namespace

// The UploadId must be a direct child of an InitiateMultipartUploadResult root. An empty id
// returns false, though id is still overwritten.
bool vc_xml_upload_id(const char *body, size_t len, std::string *id)
{
    Doc doc = __parse(body, len);
    const xmlNode *root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!__named(root, "InitiateMultipartUploadResult"))
        return false;
    const xmlNode *n = __child(root, "UploadId");
    if (n == nullptr)
        return false;
    *id = __text(n);
    return !id->empty();
}

// Parts are written in vector order; vc_upload_done appends them in ascending part number.
std::string vc_xml_complete(const std::vector<std::pair<std::string, int>> &parts)
{
    Doc doc(xmlNewDoc(BAD_CAST "1.0"));
    xmlNode *root = xmlNewNode(nullptr, BAD_CAST "CompleteMultipartUpload");
    xmlDocSetRootElement(doc.get(), root);
    // The namespace has no prefix, so the root carries xmlns="...", which its children inherit.
    xmlSetNs(root, xmlNewNs(root, BAD_CAST kS3Namespace, nullptr));
    for (const auto &[etag, number] : parts) {
        xmlNode *part = xmlNewChild(root, nullptr, BAD_CAST "Part", nullptr);
        xmlNewTextChild(part, nullptr, BAD_CAST "ETag", BAD_CAST etag.c_str());
        xmlNewTextChild(part, nullptr, BAD_CAST "PartNumber", BAD_CAST std::to_string(number).c_str());
    }
    return __dump(doc.get());
}

std::string vc_xml_delete(const std::vector<std::string> &keys)
{
    Doc doc(xmlNewDoc(BAD_CAST "1.0"));
    xmlNode *root = xmlNewNode(nullptr, BAD_CAST "Delete");
    xmlDocSetRootElement(doc.get(), root);
    // Quiet asks the store to list only the keys it failed to delete.
    xmlNewTextChild(root, nullptr, BAD_CAST "Quiet", BAD_CAST "true");
    for (const auto &k : keys) {
        xmlNode *obj = xmlNewChild(root, nullptr, BAD_CAST "Object", nullptr);
        xmlNewTextChild(obj, nullptr, BAD_CAST "Key", BAD_CAST k.c_str());
    }
    return __dump(doc.get());
}

// Returns the number of Error children of a DeleteResult root, or -1 for anything else,
// unparseable input included. msg gets the first Error's Message, "" if that Error has none, and
// is left alone when there are no errors.
long vc_xml_delete_errors(const char *body, size_t len, std::string *msg)
{
    Doc doc = __parse(body, len);
    const xmlNode *root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!__named(root, "DeleteResult"))
        return -1;
    long errors = 0;
    for (const xmlNode *c = root->children; c != nullptr; c = c->next) {
        if (!__named(c, "Error"))
            continue;
        if (errors++ == 0 && msg != nullptr) {
            const xmlNode *m = __child(c, "Message");
            *msg = m != nullptr ? __text(m) : "";
        }
    }
    return errors;
}

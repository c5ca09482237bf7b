// The page's side of the lockfernservice protocol: a command travels
// encrypted in a JSONP GET to the service, in pieces when it is long, and
// comes back as the argument of a callback.
//
//   const service = new Lockfern("my-page-id");
//   const reply = await service.call({pcode: 0, name: "libvendor.so", type: 3});
//
// The service listens on the first free port of 5526..5530, so the first
// call looks for it: a version query (interfacetype 1) to each port in
// turn, each given a short time, and the first port that answers as the
// service does is kept. new Lockfern(id, "https://127.0.0.1:5527") skips
// the search; new Lockfern(id, {ports: [...], timeout: ms}) changes it.
//
// The encryption: the page draws a request key "rankey" (32 characters),
// proves it knows the built-in key material with "datab" (the request key
// encrypted under a check key derived from it) and sends the command in
// "datac" (encrypted under the request key XOR the shared data-key table).
// All encryption is AES-256 in ECB mode, which WebCrypto does not offer:
// ECB of one block is the first block of AES-CBC with a zero IV, and ECB
// decryption of one block is AES-CBC decryption of that block followed by
// a block chosen so that the padding checks.

"use strict";

(function (global) {
  // The fixed key text: its 32 characters are the AES-256 key.
  const FIXED_KEY = "D4C3549E0F9A2A79A6F8555A62A0F0B9";
  // The data-key table the service shares with its pages.
  const MAGIC = new Uint8Array([
    0xd7, 0x24, 0xa6, 0xb1, 0xfd, 0x7e, 0x49, 0xa5, 0x81, 0x39, 0x77, 0x96, 0x5a, 0xdd, 0x3a, 0x64,
    0x40, 0xa0, 0x5d, 0x01, 0x72, 0x09, 0x1f, 0x0f, 0x6b, 0x85, 0xf1, 0x9c, 0x2f, 0xca, 0xce, 0x7a,
  ]);
  const ZERO_IV = new Uint8Array(16);
  // Longer request targets go in pieces.
  const PIECE = 1500;
  // Where the service may listen, in the order it tries them, and how long
  // one port may take to answer the version query. The service serves one
  // connection at a time and gives a client that says nothing 3 seconds
  // before it drops it (then pauses 0.1 s): a query that arrives behind
  // such a client waits that long before its own turn, so a port that holds
  // a listener is given more than that. A port where nothing listens fails
  // at once, whatever this says.
  const HOST = "https://127.0.0.1";
  const PORTS = [5526, 5527, 5528, 5529, 5530];
  const PROBE_MILLIS = 5000;

  const ascii = (text) => new Uint8Array(Array.from(text, (c) => c.charCodeAt(0)));

  function toBase64(bytes) {
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000)
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }

  function fromBase64(text) {
    return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  }

  const utf8 = (text) => new TextEncoder().encode(text);

  // One DER element at bytes[at]: its tag and where its content starts and
  // ends. Throws on anything that runs past the end.
  function derElement(bytes, at, limit) {
    if (at + 2 > limit)
      throw new Error("DER ends early");
    const tag = bytes[at];
    let length = bytes[at + 1];
    let start = at + 2;
    if (length & 0x80) {
      const count = length & 0x7f;
      if (count === 0 || count > 4 || start + count > limit)
        throw new Error("DER length unreadable");
      length = 0;
      for (let i = 0; i < count; ++i)
        length = length * 256 + bytes[start++];
    }
    if (start + length > limit)
      throw new Error("DER ends early");
    return { tag: tag, start: start, end: start + length };
  }

  function derChildren(bytes, parent) {
    const children = [];
    for (let at = parent.start; at < parent.end; ) {
      const child = derElement(bytes, at, parent.end);
      children.push(child);
      at = child.end;
    }
    return children;
  }

  const derBytes = (bytes, element) => Array.from(bytes.subarray(element.start, element.end)).join(",");

  // The object identifiers id-ecPublicKey (1.2.840.10045.2.1) and the SM2
  // curve (1.2.156.10197.1.301), as their DER content bytes.
  const EC_PUBLIC_KEY = [0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01].join(",");
  const SM2_CURVE = [0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x82, 0x2d].join(",");

  // Whether a certificate (Base64 of its DER, as a listing's "pub" or the
  // details' "pub" carry it) holds an SM2 key: its public key algorithm is
  // id-ecPublicKey on the SM2 curve, as the service itself decides. Anything
  // that does not read as a certificate is not SM2.
  function isSM2(certificate) {
    try {
      const der = fromBase64(certificate || "");
      const cert = derElement(der, 0, der.length);
      const tbs = derChildren(der, cert)[0];
      const fields = derChildren(der, tbs);
      // [0] version, serial number, signature, issuer, validity, subject,
      // subject public key info.
      const spki = fields[(fields[0].tag === 0xa0 ? 1 : 0) + 5];
      const algorithm = derChildren(der, derChildren(der, spki)[0]);
      return algorithm.length === 2 && algorithm[0].tag === 0x06 && algorithm[1].tag === 0x06 &&
             derBytes(der, algorithm[0]) === EC_PUBLIC_KEY && derBytes(der, algorithm[1]) === SM2_CURVE;
    } catch (e) {
      return false;
    }
  }

  async function aesKey(raw) {
    return crypto.subtle.importKey("raw", raw, { name: "AES-CBC" }, false, ["encrypt", "decrypt"]);
  }

  // AES-256-ECB over whole blocks, one block at a time.
  async function ecbEncrypt(key, data) {
    const out = new Uint8Array(data.length);
    for (let i = 0; i < data.length; i += 16) {
      const c = await crypto.subtle.encrypt({ name: "AES-CBC", iv: ZERO_IV }, key, data.subarray(i, i + 16));
      out.set(new Uint8Array(c, 0, 16), i);
    }
    return out;
  }

  async function ecbDecrypt(key, data) {
    const out = new Uint8Array(data.length);
    for (let i = 0; i < data.length; i += 16) {
      const block = data.subarray(i, i + 16);
      // A second block that decrypts, after the chaining, to a whole block
      // of padding: E(block XOR 10..10).
      const pad = block.map((b) => b ^ 0x10);
      const tail = await ecbEncrypt(key, pad);
      const both = new Uint8Array(32);
      both.set(block, 0);
      both.set(tail, 16);
      const p = await crypto.subtle.decrypt({ name: "AES-CBC", iv: ZERO_IV }, key, both);
      out.set(new Uint8Array(p, 0, 16), i);
    }
    return out;
  }

  function randomKey() {
    const letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const r = crypto.getRandomValues(new Uint8Array(32));
    return Array.from(r, (b) => letters[b % letters.length]).join("");
  }

  // The encrypted command object {"rankey","datab","datac"} as JSON text.
  async function encryptCommand(commandText) {
    const rankey = randomKey();
    const rk = ascii(rankey);
    // The check key: the request key decrypted under the fixed key, in
    // Base64; its first 32 characters are the key of the check block.
    const k = await ecbDecrypt(await aesKey(ascii(FIXED_KEY)), rk);
    const checkKey = ascii(toBase64(k).substring(0, 32));
    const datab = await ecbEncrypt(await aesKey(checkKey), rk);
    const dataKey = rk.map((b, i) => b ^ MAGIC[i]);
    const command = utf8(commandText);
    const padded = new Uint8Array(Math.ceil(command.length / 16) * 16).fill(0x20);
    padded.set(command);
    const datac = await ecbEncrypt(await aesKey(dataKey), padded);
    return JSON.stringify({ rankey: rankey, datab: toBase64(datab), datac: toBase64(datac) });
  }

  let sequence = 0;

  // One GET by a script element; resolves with the argument of the
  // callback, or with null when the reply calls no callback (a piece).
  function jsonp(base, query) {
    return new Promise((resolve, reject) => {
      const name = "lockfern_cb_" + ++sequence + "_" + Date.now();
      const script = document.createElement("script");
      let answered = false;
      global[name] = (result) => {
        answered = true;
        resolve(result);
      };
      script.onload = () => {
        delete global[name];
        script.remove();
        if (!answered)
          resolve(null);
      };
      script.onerror = () => {
        delete global[name];
        script.remove();
        reject(new Error("the service did not answer at " + base + " (is it still running?)"));
      };
      script.src = base + "/?jsoncallback=" + name + "&" + query;
      document.head.appendChild(script);
    });
  }

  // Whether base answers a version query as the service does, within
  // millis. fetch rather than a script element, so that a port whose
  // listener never answers can be given up (the service allows any origin).
  async function answersAsService(base, id, millis) {
    const envelope = JSON.stringify({ interfacetype: 1, id: id, data: {} });
    const str = encodeURIComponent(await encryptCommand(envelope));
    const callback = "lockfern_probe";
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), millis);
    try {
      const reply = await fetch(base + "/?jsoncallback=" + callback + "&str=" + str,
                                { signal: abort.signal, cache: "no-store", credentials: "omit" });
      const text = await reply.text();
      if (!reply.ok || !text.startsWith(callback + "(") || !text.endsWith(")"))
        return false;
      const result = JSON.parse(text.substring(callback.length + 1, text.length - 1));
      return result.code === 0 && typeof result.data === "string";
    } catch (e) {
      return false;
    } finally {
      clearTimeout(timer);
    }
  }

  class Lockfern {
    // id: the client id the service keeps this page's providers and
    // selected certificate under. where: the service's address as text
    // ("https://127.0.0.1:5527"), or options {ports, timeout} of the search.
    constructor(id, where) {
      this.id = id;
      this.fixed = typeof where === "string" ? where : null;
      const options = where !== null && typeof where === "object" ? where : {};
      this.ports = options.ports || PORTS;
      this.timeout = options.timeout || PROBE_MILLIS;
      this.base = this.fixed;
    }

    // The service's address, looked for on the first call and kept; the
    // search fails with the ports it tried.
    async find() {
      if (this.base)
        return this.base;
      // The commands are encrypted with WebCrypto, which browsers offer in
      // secure contexts only.
      if (!global.isSecureContext || !global.crypto || !global.crypto.subtle)
        throw new Error("this page cannot encrypt commands: WebCrypto needs a page served over https " +
                        "or from the machine itself (http://localhost, http://127.0.0.1)");
      for (const port of this.ports) {
        const base = HOST + ":" + port;
        if (await answersAsService(base, this.id, this.timeout)) {
          this.base = base;
          return base;
        }
      }
      throw new Error("the service did not answer at " + HOST + " on ports " + this.ports.join(", ") +
                      " (is it running, and does this browser trust its certificate?)");
    }

    // Runs one command (the object of "pcode" and "ccode" members) and
    // resolves with the reply object. A service that stops answering is
    // looked for again at the next call. A reply without "code" ("{}") is
    // the service saying that no command ran: the command it got was no
    // command, because pieces of it were lost (pushed out of the service's
    // store, or refused there) or it did not decrypt.
    async call(data) {
      const base = await this.find();
      let reply;
      try {
        reply = await this.send(base, data);
      } catch (e) {
        this.base = this.fixed;
        throw e;
      }
      if (reply !== null && typeof reply === "object" && !Object.prototype.hasOwnProperty.call(reply, "code"))
        throw new Error("the service ran no command: its pieces were lost or could not be decrypted");
      return reply;
    }

    async send(base, data) {
      const envelope = JSON.stringify({ interfacetype: 0, id: this.id, data: data });
      const str = encodeURIComponent(await encryptCommand(envelope));
      if (str.length <= PIECE)
        return jsonp(base, "str=" + str);
      // In pieces: one id, numbered from 1, the last one "-1"; only the
      // last reply carries the result. A piece never ends inside an escape.
      const spliceid = "p" + Date.now() + "-" + ++sequence;
      const pieces = [];
      for (let at = 0; at < str.length; ) {
        let end = Math.min(at + PIECE, str.length);
        if (str.lastIndexOf("%", end - 1) > end - 3 && end < str.length)
          end = str.lastIndexOf("%", end - 1);
        pieces.push(str.substring(at, end));
        at = end;
      }
      let result = null;
      for (let i = 0; i < pieces.length; ++i) {
        const number = i + 1 === pieces.length ? "-1" : String(i + 1);
        result = await jsonp(base, "spliceid=" + spliceid + "&splicenum=" + number + "&str=" + pieces[i]);
      }
      return result;
    }
  }

  Lockfern.toBase64 = toBase64;
  Lockfern.fromBase64 = fromBase64;
  Lockfern.utf8 = utf8;
  Lockfern.isSM2 = isSM2;
  global.Lockfern = Lockfern;
})(window);

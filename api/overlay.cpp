/*
 * Keeps the whole overlay page as one constant string and hands out a view of it. In the browser,
 * the page's script fetches config at load and again on each "config" event, and shows the badge
 * only for a strict true; a failed fetch leaves it as it was. A "line" event shows its caption for
 * 70 ms per character but at least 3.5 seconds, so 40 characters stay 3500 ms and 100 stay 7000
 * ms. Each new text cancels the running timer, which would otherwise hide it too early.
 */
#include "api/overlay.hpp"

namespace kestrelon {
namespace {

// Captions are set with textContent only: a caption is what someone said, never markup.
constexpr std::string_view kPage = R"PAGE(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>Kestrelon overlay</title>
<style>
html,body{margin:0;background:transparent;font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
#wrap{position:fixed;left:0;right:0;bottom:6vh;display:flex;justify-content:center;pointer-events:none}
#cap{max-width:70vw;padding:14px 22px;border-radius:10px;background:rgba(12,14,18,0.82);color:#fff;font-size:2.4vw;line-height:1.3;text-align:center;box-shadow:0 8px 32px rgba(0,0,0,0.35);opacity:0;transition:opacity .25s}
#cap.show{opacity:1}
#req{position:fixed;left:0;right:0;bottom:2.2vh;text-align:center;font-size:1.3vw;letter-spacing:.06em;color:#f0be66;text-shadow:0 2px 8px rgba(0,0,0,0.6);opacity:0;transition:opacity .25s;pointer-events:none}
#req.show{opacity:1}
#badge{position:fixed;top:2vh;right:2vw;font-size:1.1vw;letter-spacing:.14em;text-transform:uppercase;color:#f0be66;background:rgba(12,14,18,0.7);padding:6px 10px;border-radius:6px;display:none}
#badge.show{display:block}
</style>
</head>
<body>
<div id="badge">AI narrator · Kestrelon</div>
<div id="wrap"><div id="cap"></div></div>
<div id="req"></div>
<script>
(function(){
var badge=document.getElementById('badge'),cap=document.getElementById('cap'),req=document.getElementById('req');
var capTimer=null,reqTimer=null;
function loadBadge(){
fetch('config').then(function(r){return r.json();}).then(function(c){
badge.classList.toggle('show',c.disclosure_badge===true);
}).catch(function(){});
}
loadBadge();
var es=new EventSource('events');
es.onmessage=function(m){
var e;
try{e=JSON.parse(m.data);}catch(_){return;}
if(!e||typeof e!=='object')return;
if(e.kind==='config'){loadBadge();return;}
if(e.kind!=='line')return;
if(typeof e.caption==='string'&&e.caption.length>0){
cap.textContent=e.caption;
cap.classList.add('show');
clearTimeout(capTimer);
capTimer=setTimeout(function(){cap.classList.remove('show');},Math.max(3500,e.caption.length*70));
}
if(typeof e.requested_by==='string'&&e.requested_by.length>0){
req.textContent='Requested by '+e.requested_by;
req.classList.add('show');
clearTimeout(reqTimer);
reqTimer=setTimeout(function(){req.classList.remove('show');},6000);
}
};
})();
</script>
</body>
</html>
)PAGE";

}  // namespace

// The view points into a string literal, so it stays valid for the whole run; handle_overlay
// copies it into its reply.
std::string_view overlay_page() {
  return kPage;
}

}  // namespace kestrelon

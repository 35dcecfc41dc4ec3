<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>QObject</name>
    <message>
        <location filename="../window_prompts.cpp" line="46"/>
        <source>信息</source>
        <translation>Information</translation>
    </message>
    <message>
        <location filename="../window_prompts.cpp" line="47"/>
        <source>正在转换。停止并退出吗？
转换到一半的文件会在名字里带着 (partial) 保存。</source>
        <translation>A conversion is running. Stop it and quit?
A file cut short is kept with (partial) in its name.</translation>
    </message>
    <message>
        <location filename="../window_prompts.cpp" line="49"/>
        <source>继续转换(&amp;K)</source>
        <translation>&amp;Keep converting</translation>
    </message>
    <message>
        <location filename="../window_prompts.cpp" line="50"/>
        <source>停止并退出(&amp;Q)</source>
        <translation>Stop and &amp;quit</translation>
    </message>
</context>
<context>
    <name>kelvaro::TFileListView</name>
    <message>
        <location filename="../file_list_view.cpp" line="63"/>
        <source>文件名</source>
        <translation>File name</translation>
    </message>
    <message>
        <location filename="../file_list_view.cpp" line="64"/>
        <source>状态</source>
        <translation>Status</translation>
    </message>
    <message>
        <location filename="../file_list_view.cpp" line="65"/>
        <source>源文件地址</source>
        <translation>Source folder</translation>
    </message>
    <message>
        <location filename="../file_list_view.cpp" line="66"/>
        <source>时长</source>
        <translation>Length</translation>
    </message>
    <message>
        <location filename="../file_list_view.cpp" line="67"/>
        <source>大小</source>
        <translation>Size</translation>
    </message>
    <message>
        <location filename="../file_list_view.cpp" line="68"/>
        <source>内容</source>
        <translation>Streams</translation>
    </message>
    <message>
        <location filename="../file_list_view.cpp" line="69"/>
        <source>预计大小</source>
        <translation>Estimate</translation>
    </message>
    <message>
        <location filename="../file_list_view.cpp" line="71"/>
        <source>转换为所选格式后的大约大小</source>
        <translation>About how large the file will be in the chosen format</translation>
    </message>
</context>
<context>
    <name>kelvaro::TfrmMain</name>
    <message>
        <location filename="../main_window.cpp" line="43"/>
        <source>准备</source>
        <translation>Ready</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="48"/>
        <source>已是最新</source>
        <translation>Up to date</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="44"/>
        <source>完成</source>
        <translation>Done</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="46"/>
        <source>完成 (有警告)</source>
        <translation>Done (with a warning)</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="45"/>
        <source>取消</source>
        <translation>Cancelled</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="46"/>
        <source>失败</source>
        <translation>Failed</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="47"/>
        <source>信息</source>
        <translation>Information</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="48"/>
        <source>转换!</source>
        <translation>Convert!</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="49"/>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="54"/>
        <source>%1</source>
        <comment>why a file failed: a sentence, then the engine&apos;s detail</comment>
        <translation>The file could not be converted: %1</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="63"/>
        <source>%1 of %2</source>
        <translation>%1 of %2</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="125"/>
        <source>添加文件</source>
        <translation>Add files</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="127"/>
        <source>移除文件</source>
        <translation>Remove file</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="129"/>
        <source>移除所有文件</source>
        <translation>Remove all files</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="131"/>
        <source>暂停</source>
        <translation>Pause</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="138"/>
        <source>文件列表</source>
        <translation>File list</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="149"/>
        <source>状态</source>
        <translation>Status</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="155"/>
        <source>预览</source>
        <translation>Preview</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="157"/>
        <location filename="../main_window.cpp" line="160"/>
        <source>输出格式:</source>
        <translation>Output format:</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="164"/>
        <source>保存预设</source>
        <translation>Save preset</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="165"/>
        <source>把所选格式和它的选项存为预设，以后在格式列表里选择</source>
        <translation>Save the chosen format and its options as a preset to choose again from the format list</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="167"/>
        <location filename="../main_window.cpp" line="170"/>
        <source>文件保存地址:</source>
        <translation>Save files to:</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="173"/>
        <source>更改目录</source>
        <translation>Change folder</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="174"/>
        <source>浏览</source>
        <translation>Browse</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="175"/>
        <source>把转换好的文件存到源文件目录下</source>
        <translation>Save converted files beside their sources</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="177"/>
        <location filename="../main_window.cpp" line="180"/>
        <source>同时转换文件数:</source>
        <translation>Files converted at once:</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="304"/>
        <source>请选择要转换的格式</source>
        <translation>Please choose an output format</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="347"/>
        <source>正在停止，转换中的文件写完后退出…</source>
        <translation>Stopping; quitting once the files being converted are written…</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="371"/>
        <source>Kelvaro转换器OGG转MP3</source>
        <translation>Kelvaro Converter OGG to MP3</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="381"/>
        <source>所有支持的文件格式 (*.ogg)</source>
        <translation>All supported formats (*.ogg)</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="382"/>
        <source>所有媒体文件 (</source>
        <translation>All media files (</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="383"/>
        <source>所有文件 (*)</source>
        <translation>All files (*)</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="389"/>
        <location filename="../main_window.cpp" line="430"/>
        <location filename="../main_window.cpp" line="796"/>
        <source>错误: 库无法加载.</source>
        <translation>Error: the libraries could not be loaded.</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="442"/>
        <location filename="../main_window.cpp" line="762"/>
        <source> [读取文件 %1...]</source>
        <translation> [Reading file %1...]</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="455"/>
        <source>无法读取，未加入列表: </source>
        <translation>Could not be read, not listed: </translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="459"/>
        <location filename="../main_window.cpp" line="773"/>
        <source> [准备]</source>
        <translation> [Ready]</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="548"/>
        <source>请在列表中选择一个要清除的文件</source>
        <translation>Please choose a file in the list to remove</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="574"/>
        <source>请选择要转换的格式:</source>
        <translation>Please choose a folder:</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="646"/>
        <source>预设: %1</source>
        <translation>Preset: %1</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="655"/>
        <source>预设名称:</source>
        <translation>Preset name:</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="664"/>
        <source>无法保存预设。</source>
        <translation>The preset could not be saved.</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="692"/>
        <source>目录不存在: </source>
        <translation>The folder does not exist: </translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="695"/>
        <location filename="../main_window.cpp" line="732"/>
        <source>没有可以打开目录的文件管理器。目录: %1</source>
        <translation>No file manager could open the folder. Folder: %1</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="728"/>
        <source>转换结束</source>
        <translation>Conversion finished</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="729"/>
        <source>%1 个完成，%2 个失败，%3 个已停止</source>
        <translation>%1 converted, %2 failed, %3 stopped</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="736"/>
        <source>打开目录</source>
        <translation>Open folder</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="742"/>
        <source>目录: %1</source>
        <translation>Folder: %1</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="756"/>
        <source>错误: 库加载失败.</source>
        <translation>Error: the libraries failed to load.</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="800"/>
        <source>请选择一个文件.</source>
        <translation>Please choose a file.</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="810"/>
        <source>文件从列表里已经转换为这种格式<byte value="xd"/>
</source>
        <translation>The files in the list were already converted to this format<byte value="xd"/>
</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="811"/>
        <source><byte value="xd"/>
你是否想再转换一次该文件?</source>
        <translation><byte value="xd"/>
Do you want to convert them again?</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="651"/>
        <location filename="../main_window.cpp" line="819"/>
        <source>请选择一个输出格式.</source>
        <translation>Please choose an output format.</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="833"/>
        <source>发现错误</source>
        <translation>Errors were found</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="855"/>
        <location filename="../main_window.cpp" line="872"/>
        <source> [转换ing...]</source>
        <translation> [Converting...]</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="867"/>
        <source> [暂停]</source>
        <translation> [Paused]</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="879"/>
        <source>总进度: %1%    剩余时间: %2</source>
        <translation>Total: %1%    Time left: %2</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="926"/>
        <source> [完成]</source>
        <translation> [Done]</translation>
    </message>
</context>
</TS>
